// Reads and writes through the driver against the test server: every table
// and type, word order, blocks counted on the server side, exceptions and
// time-outs as per-value errors.
#include <cmath>
#include <vector>

#include "modbus_fixture.h"
#include "tessel/toolkit/strings.h"

namespace tessel::modbustest {
namespace {

// Drives a connected Modbus driver the way the server would and compares the values, the number of
// blocks and the requests that reached the test server. Items are registered first, then
// ReadLikeServer and WriteLikeServer group them into blocks and report how many there were, while
// ReadBlock and Write address one block by its head handle. Stats() shows the requests the server
// counted, so a test resets the counters when earlier traffic would spoil a count. Blocks and
// requests are separate numbers: the driver may split one block into several requests.
class ModbusIoTest : public ModbusDriverTest {};

// Results keep the order of the ids, so callers can match items by index. A refused id is reported
// but still takes its place, which keeps the later indexes right.
std::vector<TestItem> AddAll(IDriver* driver, const std::vector<std::u16string>& ids) {
    std::vector<TestItem> items;
    for (const auto& id : ids) {
        items.push_back(AddItem(driver, id));
        EXPECT_EQ(items.back().hr, S_OK) << ToUtf8(id);
    }
    return items;
}

// Builds consecutive ids: Range(u"HR", 304, 4) gives HR304 to HR307.
std::vector<std::u16string> Range(const char16_t* table, int from, int count) {
    std::vector<std::u16string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(table + ToUtf16(std::to_string(from + i)));
    return ids;
}

// Every writable table and type, written in one server-style write and read
// back in one server-style read.
TEST_F(ModbusIoTest, EveryTypeRoundTripsThroughHoldingRegistersAndCoils) {
    // The addresses leave no hole: 16-bit types take one register, UI4, I4 and R4 two, R8 four, so
    // HR200 to HR208:R8 fill 200 to 211. Changing a type or an address here changes the block and
    // request counts expected below.
    const struct {
        const char16_t* id;
        Variant value;
    } cases[] = {
        {u"HR200", Variant(static_cast<USHORT>(65535))},
        {u"HR201:I2", Variant(static_cast<SHORT>(-12345))},
        {u"HR202:UI4", Variant(static_cast<ULONG>(4000000000u))},
        {u"HR204:I4", Variant(static_cast<LONG>(-2000000000))},
        {u"HR206:R4", Variant(1.5f)},
        {u"HR208:R8", Variant(-2.25e100)},
        {u"CO10", Variant(true)},
        {u"CO11", Variant(false)},
        {u"CO12", Variant(true)},
        {u"2.HR7", Variant(static_cast<USHORT>(7))},
    };
    std::vector<TestItem> items;
    std::vector<Variant> values;
    for (const auto& c : cases) {
        items.push_back(AddItem(m_driver.Get(), c.id));
        values.push_back(c.value);
    }
    int writeBlocks = 0;
    for (HRESULT hr : WriteLikeServer(m_driver.Get(), items, values, &writeBlocks)) {
        EXPECT_EQ(hr, S_OK);
    }
    // Holding registers 200..211 are adjacent, coils 10..12 too, unit 2 apart.
    EXPECT_EQ(writeBlocks, 3);
    const RequestStats written = Stats();
    // One request for each block: function 16 for the run of registers, 15 for the run of coils,
    // and 6 for the lone register of unit 2.
    EXPECT_EQ(written.fc16, 1u);
    EXPECT_EQ(written.fc15, 1u);
    EXPECT_EQ(written.fc06, 1u);

    int readBlocks = 0;
    const auto read = ReadLikeServer(m_driver.Get(), items, &readBlocks);
    EXPECT_EQ(readBlocks, 3);
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(read[i].error, S_OK) << ToUtf8(cases[i].id);
        // The type is compared before the values, because the conversion to double below would
        // hide a wrong vt.
        EXPECT_EQ(read[i].value.vt, cases[i].value.vt) << ToUtf8(cases[i].id);
        // Copies are converted, since ChangeType works in place. A double holds each 16-bit and
        // 32-bit integer exactly, so one comparison serves all the rows, and true becomes -1 on
        // both sides.
        Variant got(read[i].value), want(cases[i].value);
        ASSERT_EQ(got.ChangeType(VT_R8), S_OK);
        ASSERT_EQ(want.ChangeType(VT_R8), S_OK);
        EXPECT_EQ(got.dblVal, want.dblVal) << ToUtf8(cases[i].id);
    }
}

TEST_F(ModbusIoTest, InputTablesReadTheServersDataAndRefuseWrites) {
    const auto items =
        AddAll(m_driver.Get(), {u"IR5", u"IR6:I2", u"IR8:UI4", u"DI0", u"DI1", u"DI3", u"2.HR4"});
    const auto read = ReadLikeServer(m_driver.Get(), items);
    // The test server fills input register n with n, and unit 2 answers 1004 for holding register
    // 4. IR8:UI4 joins registers 8 and 9 with the high word first, which gives 8 * 65536 + 9 =
    // 524297. Booleans widen to -1 or 0.
    const LONGLONG expected[] = {5,   6, (8 << 16) | 9, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE,
                                 1004};
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(read[i].error, S_OK) << i;
        Variant v(read[i].value);
        ASSERT_EQ(v.ChangeType(VT_I8), S_OK);
        EXPECT_EQ(v.llVal, expected[i]) << i;
    }
    std::vector<DWORD> errors(1, 0);
    Variant value(static_cast<USHORT>(1));
    // The call as a whole succeeds. The refusal of a read-only table is found only in the value's
    // own error.
    EXPECT_EQ(m_driver->Write(items[0].handle, 1, &value, errors.data()), S_OK);
    EXPECT_EQ(errors[0], static_cast<DWORD>(OPC_E_BADRIGHTS));
    Variant bit(true);
    EXPECT_EQ(m_driver->Write(items[3].handle, 1, &bit, errors.data()), S_OK);
    EXPECT_EQ(errors[0], static_cast<DWORD>(OPC_E_BADRIGHTS));
    EXPECT_EQ(Stats().total, 3u);  // the reads (IR, DI, unit 2) went out, no write
}

TEST_F(ModbusIoTest, WordOrderDecidesWhichRegisterHoldsTheHighWord) {
    // HR300:UI4 and the plain HR300 and HR301 cover the same two registers, so the words of the
    // 32-bit value can be seen one by one.
    const auto items = AddAll(m_driver.Get(), {u"HR300:UI4", u"HR300", u"HR301", u"HR304:R8"});
    ASSERT_EQ(
        WriteLikeServer(m_driver.Get(), {items[0]}, {Variant(static_cast<ULONG>(0x12345678))}),
        std::vector<HRESULT>{S_OK});
    auto read = ReadLikeServer(m_driver.Get(), items);
    EXPECT_EQ(read[1].value.uiVal, 0x1234);
    EXPECT_EQ(read[2].value.uiVal, 0x5678);

    // The order is changed on a connected driver with items already registered and applies from
    // the next read. The registers still hold 0x1234 and 0x5678, so the same item now reads
    // 0x56781234.
    ASSERT_EQ(PutText(m_driver.Get(), u"WORDORDER", u"LOWFIRST"), S_OK);
    read = ReadLikeServer(m_driver.Get(), items);
    EXPECT_EQ(read[0].value.ulVal, 0x56781234u);
    ASSERT_EQ(WriteLikeServer(m_driver.Get(), {items[3]}, {Variant(1.0)}),
              std::vector<HRESULT>{S_OK});
    const auto words = ReadLikeServer(m_driver.Get(), AddAll(m_driver.Get(), Range(u"HR", 304, 4)));
    EXPECT_EQ(words[0].value.uiVal, 0x0000);  // 1.0 = 3FF0 0000 0000 0000, low word first
    EXPECT_EQ(words[3].value.uiVal, 0x3FF0);
    EXPECT_EQ(ReadLikeServer(m_driver.Get(), {items[3]})[0].value.dblVal, 1.0);
}

// N consecutive registers travel in ceil(N / 125) requests.
TEST_F(ModbusIoTest, ConsecutiveRegistersTravelInCeilNOver125Requests) {
    for (int n : {1, 125, 126, 250, 300}) {
        // Each round has a new driver, so items registered for an earlier n cannot influence how
        // this one is grouped.
        ComPtr<IDriver> driver = NewDriver();
        ASSERT_EQ(PutText(driver.Get(), u"Port", ToUtf16(std::to_string(SharedServer().Port()))),
                  S_OK);
        ASSERT_EQ(driver->Connect(1), S_OK);
        const auto items = AddAll(driver.Get(), Range(u"IR", 1000, n));
        // Reset after connecting and registering, directly before the read, so the counts cover
        // the read alone.
        ASSERT_TRUE(SharedServer().ResetStats());
        int blocks = 0;
        const auto read = ReadLikeServer(driver.Get(), items, &blocks, TESSEL_DRIVER_OP_SCAN);
        const RequestStats stats = Stats();
        // Integer form of rounding up: 125 gives 249 / 125 = 1, 126 gives 250 / 125 = 2, and 300
        // gives 424 / 125 = 3.
        const unsigned expected = static_cast<unsigned>((n + 124) / 125);
        EXPECT_EQ(stats.fc04, expected) << n;
        EXPECT_EQ(stats.total, expected) << n;
        // The first request is filled to the limit before another is opened, so the largest has
        // 125 registers, or n if there are fewer.
        EXPECT_EQ(stats.maxReadCount, static_cast<unsigned>(std::min(n, 125))) << n;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(read[i].error, S_OK);
            EXPECT_EQ(read[i].value.uiVal, 1000 + i);
        }
    }
}

TEST_F(ModbusIoTest, MixedTypesAndSmallGapsShareOneRequest) {
    // The items cover 10, 11 to 12, 13 to 16, 20 and 21 to 22. Only 17 to 19 are unused, which is
    // within MaxGap. IR12 overlaps the low word of IR11:I4 and is listed last, so neither overlap
    // nor order of registration may cost a second request.
    const auto items =
        AddAll(m_driver.Get(), {u"IR10", u"IR11:I4", u"IR13:R8", u"IR20:I2", u"IR21:UI4", u"IR12"});
    int blocks = 0;
    const auto read = ReadLikeServer(m_driver.Get(), items, &blocks);
    EXPECT_EQ(blocks, 1);
    const RequestStats stats = Stats();
    EXPECT_EQ(stats.fc04, 1u);
    EXPECT_EQ(stats.lastReadAddress, 10u);
    EXPECT_EQ(stats.lastReadCount, 13u);  // 10..22
    EXPECT_EQ(read[0].value.uiVal, 10);
    EXPECT_EQ(read[1].value.lVal, (11 << 16) | 12);
    EXPECT_EQ(read[3].value.iVal, 20);
    EXPECT_EQ(read[4].value.ulVal, (21u << 16) | 22u);
    EXPECT_EQ(read[5].value.uiVal, 12);

    // A gap wider than MaxGap splits the block.
    const auto apart = AddAll(m_driver.Get(), {u"IR500", u"IR509", u"IR530"});
    ASSERT_TRUE(SharedServer().ResetStats());
    ReadLikeServer(m_driver.Get(), apart, &blocks);
    // Between 500 and 509 lie eight unused registers, just as many as MaxGap 8 allows. The twenty
    // between 509 and 530 are too many, so the split comes there.
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(Stats().fc04, 2u);
}

// A block's value count from its joins stays good for its members when
// other items arrive in its span before the read.
TEST_F(ModbusIoTest, BlockReadWithCountFromBeforeNewItemsArrived) {
    IDriver3* d = m_driver.As<IDriver3>().Get();
    const auto items = AddAll(m_driver.Get(), Range(u"IR", 100, 10));
    LONG stop = 1;
    SHORT count = 0;
    // Asks for the value count while only the ten UI2 items exist. The count is deliberately not
    // refreshed after the next registrations.
    ASSERT_EQ(
        d->CanJoinBlockEx(TESSEL_DRIVER_OP_READ, items[0].handle, items[9].handle, &stop, &count),
        S_OK);
    ASSERT_EQ(stop, 0);
    // These items end inside the span of the block but have other types, so a count taken now
    // would be larger than the one used for the read.
    const auto later = AddAll(m_driver.Get(), {u"IR103:R4", u"IR105:I2", u"IR108:R8"});
    BlockRead block = ReadBlock(m_driver.Get(), items[0].handle, static_cast<DWORD>(count), VT_UI2);
    ASSERT_EQ(block.hr, S_OK);
    EXPECT_EQ(Stats().fc04, 1u);
    for (int i = 0; i < 10; ++i) {
        LONG index = -1;
        ASSERT_EQ(
            d->GetBlockIndexEx(TESSEL_DRIVER_OP_READ, items[i].handle, items[0].handle, &index),
            S_OK);
        // The index is asked for after the new items arrived. It must still lie within the old
        // count, or the caller would read past the arrays it sized with that count.
        ASSERT_LT(index, count);
        EXPECT_EQ(block.errors[index], 0u) << i;
        EXPECT_EQ(block.values[index].vt, VT_UI2) << i;
        EXPECT_EQ(block.values[index].uiVal, 100 + i) << i;
    }
    // Read as the server would now, all thirteen share one request.
    std::vector<TestItem> all = items;
    // The later items follow the ten, so read[10] is IR103:R4, read[11] is IR105:I2 and read[12]
    // is IR108:R8, which extends the span to register 111.
    all.insert(all.end(), later.begin(), later.end());
    ASSERT_TRUE(SharedServer().ResetStats());
    int blocks = 0;
    const auto read = ReadLikeServer(m_driver.Get(), all, &blocks);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(Stats().fc04, 1u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(read[i].value.uiVal, 100 + i);
    EXPECT_EQ(read[11].value.iVal, 105);
    EXPECT_EQ(read[10].value.vt, VT_R4);
    EXPECT_EQ(read[12].value.vt, VT_R8);
}

TEST_F(ModbusIoTest, AdjacentWritesGoOutAsWriteMultipleRequests) {
    const auto items = AddAll(m_driver.Get(), Range(u"HR", 1000, 200));
    std::vector<Variant> values;
    for (int i = 0; i < 200; ++i) values.emplace_back(static_cast<USHORT>(5000 + i));
    int blocks = 0;
    for (HRESULT hr : WriteLikeServer(m_driver.Get(), items, values, &blocks)) EXPECT_EQ(hr, S_OK);
    // All 200 values form one block. Cutting it down to the protocol's limit of 123 registers for
    // one write is done inside the driver.
    EXPECT_EQ(blocks, 1);
    RequestStats stats = Stats();
    EXPECT_EQ(stats.fc16, 2u);  // 123 + 77 registers
    EXPECT_EQ(stats.fc06, 0u);
    const auto read = ReadLikeServer(m_driver.Get(), items);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(read[i].value.uiVal, 5000 + i);

    // Not adjacent: two single writes.
    const auto apart = AddAll(m_driver.Get(), {u"HR2000", u"HR2002"});
    ASSERT_TRUE(SharedServer().ResetStats());
    WriteLikeServer(m_driver.Get(), apart,
                    {Variant(static_cast<USHORT>(1)), Variant(static_cast<USHORT>(2))}, &blocks);
    // HR2001 lies between the two and has no value to send. A read may bridge such a gap, but a
    // write across it would have to change a register nobody wrote to.
    EXPECT_EQ(blocks, 2);
    stats = Stats();
    EXPECT_EQ(stats.fc06, 2u);
    EXPECT_EQ(stats.fc16, 0u);
}

TEST_F(ModbusIoTest, ArraysReadAndWriteAllTheirElements) {
    // An array item is one handle for all its elements. 100 floats of two registers each need 200
    // registers, more than fits in one request in either direction.
    TestItem regs = AddItem(m_driver.Get(), u"HR400", VT_ARRAY | VT_R4, 100);  // 200 registers
    ASSERT_EQ(regs.vt, VT_ARRAY | VT_R4);
    std::vector<Variant> values;
    for (int i = 0; i < 100; ++i) values.emplace_back(static_cast<float>(i) / 4);
    std::vector<DWORD> errors(100, 0);
    EXPECT_EQ(m_driver->Write(regs.handle, 100, values.data(), errors.data()), S_OK);
    // The limit of 123 is odd and a float takes two registers, so the first request stops at 61
    // floats, 122 registers, and the other 39 floats take 78.
    EXPECT_EQ(Stats().fc16, 2u);  // 122 + 78 registers, never a value split
    BlockRead read = ReadBlock(m_driver.Get(), regs.handle, 100, VT_R4);
    ASSERT_EQ(read.hr, S_OK);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(read.errors[i], 0u);
        EXPECT_EQ(read.values[i].fltVal, static_cast<float>(i) / 4);
    }
    // Reads may carry up to 125 registers, so 200 again need two requests.
    EXPECT_EQ(Stats().fc03, 2u);

    TestItem bits = AddItem(m_driver.Get(), u"DI0", VT_ARRAY | VT_BOOL, 9);
    read = ReadBlock(m_driver.Get(), bits.handle, 9, VT_BOOL);
    ASSERT_EQ(read.hr, S_OK);
    // The test server sets discrete inputs whose number is divisible by 3, here 0, 3 and 6.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(read.values[i].boolVal != 0, i % 3 == 0) << i;
}

// Exceptions and time-outs become the values' errors; the link stays up.
TEST_F(ModbusIoTest, ExceptionsAndTimeoutsBecomePerValueErrors) {
    // Long enough for a slow answer, short enough for the unit nobody serves.
    ASSERT_EQ(PutText(m_driver.Get(), u"Timeout", u"1500"), S_OK);
    // CO9999 and CO10000 are the last valid address and the first invalid one. The error column
    // holds for the read and for the write of the same item.
    const struct {
        const char16_t* id;
        HRESULT error;
    } cases[] = {
        {u"HR20000", kErrIllegalAddress},  // beyond the server's 10000 registers
        {u"CO9999", S_OK},
        {u"CO10000", kErrIllegalAddress},
        {u"3.HR0", kErrServerFailure},  // a failing device
        {u"3.CO0", kErrServerFailure},
        {u"9.HR0", kErrTimeout},  // nobody answers for unit 9
    };
    for (const auto& c : cases) {
        TestItem item = AddItem(m_driver.Get(), c.id);
        BlockRead read = ReadBlock(m_driver.Get(), item.handle, 1, item.vt);
        // The block call succeeds even when the device refuses or stays silent; only the value's
        // error tells. A caller that checks hr alone would miss the failure.
        EXPECT_EQ(read.hr, S_OK) << ToUtf8(c.id);
        EXPECT_EQ(read.errors[0], static_cast<DWORD>(c.error)) << ToUtf8(c.id);
        std::vector<DWORD> errors(1, 0);
        Variant value(read.values[0].vt == VT_BOOL ? Variant(true)
                                                   : Variant(static_cast<USHORT>(1)));
        // Brings the value to the item's own type. After a failed coil read the variant may not be
        // boolean, and the number 1 then becomes true.
        ASSERT_EQ(value.ChangeType(item.vt), S_OK);
        EXPECT_EQ(m_driver->Write(item.handle, 1, &value, errors.data()), S_OK) << ToUtf8(c.id);
        EXPECT_EQ(errors[0], static_cast<DWORD>(c.error)) << ToUtf8(c.id);
    }
    LONG connected = 0;
    EXPECT_EQ(m_driver->IsConnected(&connected), S_OK);
    // Checked after the time-out of unit 9 as well. The read of IR42 that follows shows that the
    // connection still carries traffic.
    EXPECT_EQ(connected, 1);
    TestItem good = AddItem(m_driver.Get(), u"IR42");
    BlockRead read = ReadBlock(m_driver.Get(), good.handle, 1, VT_UI2);
    EXPECT_EQ(read.errors[0], 0u);
    EXPECT_EQ(read.values[0].uiVal, 42);
    // One failing value of a block does not spoil the others.
    const auto mixed = AddAll(m_driver.Get(), {u"HR9998", u"HR9999:UI4"});  // 9999..10000
    // With MaxGap 0 the two items still join, since 9998 and 9999 are neighbours with no unused
    // register between them.
    ASSERT_EQ(PutText(m_driver.Get(), u"MaxGap", u"0"), S_OK);
    const auto values = ReadLikeServer(m_driver.Get(), mixed);
    // Register 9998 exists, but the request also covers 10000. An exception answers the request as
    // a whole, so both values carry it.
    EXPECT_EQ(values[0].error, kErrIllegalAddress);  // one request for both
    EXPECT_EQ(values[1].error, kErrIllegalAddress);
}

TEST_F(ModbusIoTest, WriteConversionErrorsStayWithTheirValue) {
    const auto items = AddAll(m_driver.Get(), {u"HR600", u"HR601"});
    // The head arrives in a type the driver converts: 70000 does not fit.
    std::vector<Variant> values{Variant(static_cast<LONG>(70000)), Variant(static_cast<USHORT>(3))};
    // One error slot for each value: Write reports each value's result at the same index as in the
    // values array.
    std::vector<DWORD> errors(2, 0);
    EXPECT_EQ(m_driver->Write(items[0].handle, 2, values.data(), errors.data()), S_OK);
    EXPECT_EQ(errors[0], static_cast<DWORD>(DISP_E_OVERFLOW));
    EXPECT_EQ(errors[1], 0u);
    // The second value reached its own register although the first was never converted, so a
    // failed value does not shift those after it.
    EXPECT_EQ(ReadLikeServer(m_driver.Get(), {items[1]})[0].value.uiVal, 3);
    // A member whose type gives no width cannot be placed, nor what follows.
    values = {Variant(static_cast<USHORT>(1)), Variant(u"text")};
    // Write gets only the handle of the head, so the register of each later value follows from the
    // widths of the types. Text has no register width, while the value before it is still written.
    EXPECT_EQ(m_driver->Write(items[0].handle, 2, values.data(), errors.data()), S_OK);
    EXPECT_EQ(errors[0], 0u);
    EXPECT_EQ(errors[1], static_cast<DWORD>(DISP_E_TYPEMISMATCH));
}

}  // namespace
}  // namespace tessel::modbustest
