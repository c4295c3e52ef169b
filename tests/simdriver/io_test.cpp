// Reads and writes: memory round trips, conversion, blocks, arrays, strings,
// counters, sines, X registers with setting 0, FailItems and the call
// counters.
#include <chrono>
#include <cmath>

#include "simdriver/sim_fixture.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simtest {
namespace {

// Values go through the driver's block calls here: a test registers an item, writes or reads a run
// of values from its address, and checks both the call result and the error of each value. S_OK
// means that every value worked, while S_FALSE means that some failed and the errors array tells
// which. Driver properties and setting 0 change how the same calls behave, for example by adding
// failures, delay or an address offset. Most steps build on values written earlier in the same
// test, so their order matters.
class IoTest : public SimDriverTest {};

Variant Text(const char16_t* text) {
    return Variant(text);
}

TEST_F(IoTest, MemoryBanksKeepWhatIsWritten) {
    struct Case {
        const char16_t* id;
        Variant written;
        Variant expected;
    };
    const Case cases[] = {
        {u"R1", Variant(SHORT{-1234}), Variant(SHORT{-1234})},
        {u"R2", Text(u"42"), Variant(SHORT{42})},  // converted to the bank's type
        {u"R3", Variant(2.5), Variant(SHORT{2})},  // banker's rounding
        {u"L1", Variant(LONG{-2000000000}), Variant(LONG{-2000000000})},
        {u"F1", Variant(1.5f), Variant(1.5f)},
        {u"D1", Variant(3.141592653589793), Variant(3.141592653589793)},
        {u"B1", Variant(true), Variant(true)},
        {u"B2", Text(u"TRUE"), Variant(true)},
        {u"B3", Variant(LONG{7}), Variant(true)},  // any nonzero is stored as -1
        {u"S1", Text(u"hello world, longer than eight"), Text(u"hello world, longer than eight")},
        {u"S2", Variant(LONG{12}), Text(u"12")},
        {u"X4", Variant(SHORT{99}), Variant(SHORT{99})},
    };
    for (const Case& c : cases) {
        DWORD h = AddItem(m_driver.Get(), c.id);
        ASSERT_NE(h, 0u) << ToUtf8(c.id);
        std::vector<DWORD> errors;
        EXPECT_EQ(WriteBlock(m_driver.Get(), h, {c.written}, &errors), S_OK) << ToUtf8(c.id);
        EXPECT_EQ(errors[0], 0u);
        // Strings are one value whatever count is passed, so they ask for 8 but expect a single
        // result; the other types ask for 1.
        Block b = ReadBlock(m_driver.Get(), h, c.expected.vt == VT_BSTR ? 8 : 1, c.expected.vt, 1);
        EXPECT_EQ(b.hr, S_OK) << ToUtf8(c.id);
        EXPECT_EQ(b.errors[0], 0u);
        EXPECT_EQ(b.values[0].vt, c.expected.vt) << ToUtf8(c.id);
        // Both sides are turned into text so that one comparison serves all types. The type was
        // checked just before, so this conversion cannot hide a wrong one.
        Variant got = b.values[0], want = c.expected;
        ASSERT_EQ(got.ChangeType(VT_BSTR), S_OK);
        ASSERT_EQ(want.ChangeType(VT_BSTR), S_OK);
        EXPECT_EQ(View(got.bstrVal), View(want.bstrVal)) << ToUtf8(c.id);
    }
    // Fresh memory reads as zero / empty.
    Block fresh = ReadBlock(m_driver.Get(), AddItem(m_driver.Get(), u"S999"), 8, VT_BSTR, 1);
    EXPECT_EQ(fresh.values[0].vt, VT_BSTR);
    // SysStringLen gives 0 for a null BSTR too, so either form of an empty string passes.
    EXPECT_EQ(SysStringLen(fresh.values[0].bstrVal), 0u);
}

TEST_F(IoTest, UnconvertibleValuesFailOnlyThemselves) {
    DWORD h = AddItem(m_driver.Get(), u"R10");
    std::vector<DWORD> errors;
    EXPECT_EQ(
        WriteBlock(m_driver.Get(), h,
                   {Variant(SHORT{1}), Variant(LONG{100000}), Text(u"abc"), Variant(SHORT{4})},
                   &errors),
        S_FALSE);
    EXPECT_EQ(errors[0], 0u);
    EXPECT_EQ(errors[1], static_cast<DWORD>(DISP_E_OVERFLOW));
    EXPECT_EQ(errors[2], static_cast<DWORD>(DISP_E_TYPEMISMATCH));
    EXPECT_EQ(errors[3], 0u);
    Block b = ReadBlock(m_driver.Get(), h, 4, VT_I2);
    EXPECT_EQ(b.values[0].iVal, 1);
    EXPECT_EQ(b.values[1].iVal, 0);  // unchanged
    EXPECT_EQ(b.values[3].iVal, 4);
}

// Only L20 and L25 are registered, yet one read from the head returns the four registers between
// them as well.
TEST_F(IoTest, BlockReadCoversTheGapsBetweenMembers) {
    DWORD head = AddItem(m_driver.Get(), u"L20");
    DWORD last = AddItem(m_driver.Get(), u"L25");
    std::vector<Variant> values;
    for (LONG i = 0; i < 6; ++i) values.emplace_back(LONG{1000 + i});
    ASSERT_EQ(WriteBlock(m_driver.Get(), head, values), S_OK);
    LONG stop = 1;
    SHORT count = 0;
    // Zero in stop means the two items can share a block, and count gives its length, here 6 for
    // L20 to L25.
    ASSERT_EQ(m_driver->CanJoinBlock(head, last, &stop, &count), S_OK);
    ASSERT_EQ(stop, 0);
    Block b = ReadBlock(m_driver.Get(), head, static_cast<DWORD>(count), VT_I4);
    ASSERT_EQ(b.hr, S_OK);
    LONG index = 0;
    // The member comes first and the head second, the reverse of CanJoinBlock. L25 is at index 5,
    // which holds 1000 + 5.
    ASSERT_EQ(m_driver.As<IDriver2>()->GetBlockIndex(last, head, &index), S_OK);
    EXPECT_EQ(b.values[index].lVal, 1005);
    for (DWORD i = 0; i < 6; ++i) {
        EXPECT_EQ(b.values[i].vt, VT_I4);
        EXPECT_EQ(b.values[i].lVal, 1000 + static_cast<LONG>(i));
        EXPECT_EQ(b.errors[i], 0u);
    }
}

TEST_F(IoTest, ValuesBeyondTheLastAddressFail) {
    DWORD h = AddItem(m_driver.Get(), u"R65534");
    // Four values from R65534 would reach R65537. The first two exist, and the two past R65535
    // fail without spoiling them.
    Block b = ReadBlock(m_driver.Get(), h, 4, VT_I2);
    EXPECT_EQ(b.hr, S_FALSE);
    EXPECT_EQ(b.errors[0], 0u);
    EXPECT_EQ(b.errors[1], 0u);
    EXPECT_EQ(b.errors[2], static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE));
    EXPECT_EQ(b.errors[3], static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE));
}

TEST_F(IoTest, ArraysReadAndWriteTheirElements) {
    // VT_EMPTY leaves the element type to the driver, which writes its choice back through the
    // pointer.
    VARTYPE vt = VT_ARRAY | VT_EMPTY;
    DWORD arr = AddItem(m_driver.Get(), u"F100", &vt, 5);
    ASSERT_EQ(vt, VT_ARRAY | VT_R4);
    std::vector<Variant> values;
    // Quarters are exact in binary floating point, so the values can be compared for equality.
    for (int i = 0; i < 5; ++i) values.emplace_back(FLOAT(i) / 4);
    ASSERT_EQ(WriteBlock(m_driver.Get(), arr, values), S_OK);
    Block b = ReadBlock(m_driver.Get(), arr, 5, VT_R4);
    ASSERT_EQ(b.hr, S_OK);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.values[i].fltVal, FLOAT(i) / 4);
    // The elements are the registers themselves.
    Block single = ReadBlock(m_driver.Get(), AddItem(m_driver.Get(), u"F103"), 1, VT_R4);
    // F103 is element 3 of the array that starts at F100, and 3 / 4 = 0.75.
    EXPECT_EQ(single.values[0].fltVal, 0.75f);
}

TEST_F(IoTest, StringsHoldUpTo255Characters) {
    DWORD h = AddItem(m_driver.Get(), u"S7");
    const std::u16string longest(255, u'x');
    std::vector<DWORD> errors;
    ASSERT_EQ(WriteBlock(m_driver.Get(), h, {Variant(std::u16string_view(longest))}, &errors),
              S_OK);
    const std::u16string tooLong(256, u'y');
    // A string of 256 characters is refused, not cut. The read below still finds the 255
    // characters, so the failed write left the old string in place.
    EXPECT_EQ(WriteBlock(m_driver.Get(), h, {Variant(std::u16string_view(tooLong))}, &errors),
              S_FALSE);
    EXPECT_EQ(errors[0], static_cast<DWORD>(OPC_E_RANGE));
    // n is the string size the server reserved; the whole string comes back
    // in the one value of the block.
    Block b = ReadBlock(m_driver.Get(), h, 8, VT_BSTR, 1);
    ASSERT_EQ(b.hr, S_OK);
    EXPECT_EQ(View(b.values[0].bstrVal), longest);
    ASSERT_EQ(WriteBlock(m_driver.Get(), h, {Text(u"")}), S_OK);
    b = ReadBlock(m_driver.Get(), h, 8, VT_BSTR, 1);
    EXPECT_EQ(SysStringLen(b.values[0].bstrVal), 0u);
}

TEST_F(IoTest, CountersCountEachReadAndWritesSetThem) {
    DWORD c = AddItem(m_driver.Get(), u"C3");
    for (LONG expected = 1; expected <= 3; ++expected) {
        Block b = ReadBlock(m_driver.Get(), c, 1, VT_I4);
        EXPECT_EQ(b.values[0].vt, VT_I4);
        // The counter goes up before its value is returned, so the first read gives 1.
        EXPECT_EQ(b.values[0].lVal, expected);
    }
    ASSERT_EQ(WriteBlock(m_driver.Get(), c, {Variant(LONG{100})}), S_OK);
    // The write stored 100 and this read added one.
    EXPECT_EQ(ReadBlock(m_driver.Get(), c, 1, VT_I4).values[0].lVal, 101);
    // Counters are per address and per driver instance.
    EXPECT_EQ(ReadBlock(m_driver.Get(), AddItem(m_driver.Get(), u"C4"), 1, VT_I4).values[0].lVal,
              1);
    // C3 has already reached 101 in the first driver, so a result of 1 here shows that nothing is
    // shared.
    ComPtr<IDriver> other = NewDriver();
    ASSERT_EQ(other->Connect(1), S_OK);
    EXPECT_EQ(ReadBlock(other.Get(), AddItem(other.Get(), u"C3"), 1, VT_I4).values[0].lVal, 1);
}

TEST_F(IoTest, SineStaysWithinItsAmplitudeAndIsReadOnly) {
    DWORD fast = AddItem(m_driver.Get(), u"W1");
    bool sawNonZero = false;
    for (int i = 0; i < 50; ++i) {
        Block b = ReadBlock(m_driver.Get(), fast, 1, VT_R8);
        ASSERT_EQ(b.hr, S_OK);
        ASSERT_EQ(b.values[0].vt, VT_R8);
        EXPECT_LE(std::fabs(b.values[0].dblVal), 100.0);
        // A single sample may fall on a zero crossing, so one nonzero value out of fifty is
        // enough.
        sawNonZero = sawNonZero || b.values[0].dblVal != 0.0;
    }
    EXPECT_TRUE(sawNonZero);
    std::vector<DWORD> errors;
    // The item itself is valid, so the call returns S_FALSE and the missing right is reported with
    // the value.
    EXPECT_EQ(WriteBlock(m_driver.Get(), fast, {Variant(1.0)}, &errors), S_FALSE);
    EXPECT_EQ(errors[0], static_cast<DWORD>(OPC_E_BADRIGHTS));
}

TEST_F(IoTest, XRegistersFollowSettingZero) {
    ComPtr<IDriverSettings> settings = m_driver.As<IDriverSettings>();
    ASSERT_TRUE(settings);
    DWORD x = AddItem(m_driver.Get(), u"X10");
    DWORD r = AddItem(m_driver.Get(), u"R10");
    // The answer is yes as S_OK and no as S_FALSE. Both are success codes, so SUCCEEDED could not
    // tell them apart.
    EXPECT_EQ(settings->IsSettingDependent(x), S_OK);
    EXPECT_EQ(settings->IsSettingDependent(r), S_FALSE);
    EXPECT_EQ(settings->IsSettingDependent(55555), TESSEL_E_DRV_UNKNOWNHANDLE);

    std::vector<Variant> values;
    for (SHORT i = 0; i < 20; ++i) values.emplace_back(SHORT(500 + i));
    ASSERT_EQ(WriteBlock(m_driver.Get(), r, values), S_OK);  // R10..R29 = 500..519
    // X10 reads R(10 + offset): offset 5 gives R15, which holds 505, and 19 gives R29, which holds
    // 519. The last offset is passed as text and is converted.
    struct Case {
        Variant offset;
        SHORT expected;
    } cases[] = {{Variant(SHORT{0}), 500}, {Variant(SHORT{5}), 505}, {Text(u"19"), 519}};
    for (const Case& c : cases) {
        ASSERT_EQ(settings->SetSetting(0, c.offset), S_OK);
        EXPECT_EQ(ReadBlock(m_driver.Get(), x, 1, VT_I2).values[0].iVal, c.expected);
    }
    Variant offset;
    ASSERT_EQ(settings->GetSetting(0, &offset), S_OK);
    EXPECT_EQ(offset.vt, VT_I2);
    EXPECT_EQ(offset.iVal, 19);
    // The property and setting 0 show the same offset.
    EXPECT_EQ(GetLongProperty(m_driver.Get(), u"IndexOffset"), 19);

    // A write through X lands in R(n + offset).
    ASSERT_EQ(WriteBlock(m_driver.Get(), x, {Variant(SHORT{-7})}), S_OK);
    // The offset is still 19 from the last case, so the write through X10 went to R29.
    EXPECT_EQ(ReadBlock(m_driver.Get(), AddItem(m_driver.Get(), u"R29"), 1, VT_I2).values[0].iVal,
              -7);
    // Offsets that leave the R bank fail per value.
    ASSERT_EQ(settings->SetSetting(0, Variant(SHORT{-11})), S_OK);
    Block b = ReadBlock(m_driver.Get(), x, 1, VT_I2);
    EXPECT_EQ(b.hr, S_FALSE);
    EXPECT_EQ(b.errors[0], static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE));

    EXPECT_EQ(settings->SetSetting(1, Variant(SHORT{1})), E_INVALIDARG);
    EXPECT_EQ(settings->SetSetting(0, Text(u"abc")), DISP_E_TYPEMISMATCH);
    // 70000 does not fit the SHORT in which the offset is kept.
    EXPECT_EQ(settings->SetSetting(0, Variant(LONG{70000})), DISP_E_OVERFLOW);
    EXPECT_EQ(settings->GetSetting(0, nullptr), E_POINTER);
    EXPECT_EQ(settings->ItemRecreated(x), S_OK);
}

TEST_F(IoTest, FailItemsFailTheirValuesOnly) {
    // Blanks around an entry, lower case and an empty entry are all accepted.
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"FAILITEMS", u"R2, r4 ,S1,C1,,W5,X3"), S_OK);
    DWORD head = AddItem(m_driver.Get(), u"R0");
    Block b = ReadBlock(m_driver.Get(), head, 6, VT_I2);
    EXPECT_EQ(b.hr, S_FALSE);
    for (DWORD i = 0; i < 6; ++i) {
        // The block starts at R0, so the index equals the register number and only R2 and R4 fail.
        const DWORD expected =
            (i == 2 || i == 4) ? static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE) : 0u;
        EXPECT_EQ(b.errors[i], expected) << "R" << i;
    }
    for (const char16_t* id : {u"S1", u"C1", u"W5", u"X3"}) {
        DWORD h = AddItem(m_driver.Get(), id);
        Block one = ReadBlock(m_driver.Get(), h, 1, VT_EMPTY);
        EXPECT_EQ(one.errors[0], static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE)) << ToUtf8(id);
        std::vector<DWORD> errors;
        EXPECT_EQ(WriteBlock(m_driver.Get(), h, {Variant(SHORT{1})}, &errors), S_FALSE);
        // The exact code is left open because W5 is read-only as well, which gives its write a
        // second reason to fail.
        EXPECT_NE(errors[0], 0u) << ToUtf8(id);
    }
    std::vector<DWORD> errors;
    EXPECT_EQ(WriteBlock(m_driver.Get(), head,
                         {Variant(SHORT{1}), Variant(SHORT{1}), Variant(SHORT{1})}, &errors),
              S_FALSE);
    EXPECT_EQ(errors[2], static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE));

    // A list with a bad entry is refused and the old list stays.
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"FailItems", u"R1,bogus"), E_INVALIDARG);
    Variant text;
    ASSERT_EQ(GetProperty(m_driver.Get(), u"FailItems", &text), S_OK);
    // The text comes back exactly as it was set, with its blanks and lower case.
    EXPECT_EQ(View(text.bstrVal), u"R2, r4 ,S1,C1,,W5,X3");
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"FailItems", u""), S_OK);
    // With the list cleared, all six registers can be read again, including R2 and R4.
    EXPECT_EQ(ReadBlock(m_driver.Get(), head, 6, VT_I2).hr, S_OK);
}

TEST_F(IoTest, CallCountersCountEveryReadAndWrite) {
    DWORD h = AddItem(m_driver.Get(), u"D5");
    // Later checks use differences from these counts, so calls made earlier do not matter.
    const LONG reads = GetLongProperty(m_driver.Get(), u"ReadCalls");
    const LONG writes = GetLongProperty(m_driver.Get(), u"WriteCalls");
    for (int i = 0; i < 3; ++i) ReadBlock(m_driver.Get(), h, 2, VT_R8);
    ReadBlock(m_driver.Get(), 4242, 1, VT_R8);  // refused calls count as well
    WriteBlock(m_driver.Get(), h, {Variant(1.0)});
    // Each of the three reads fetched two values but counts once; the refused call makes the
    // fourth.
    EXPECT_EQ(GetLongProperty(m_driver.Get(), u"readcalls"), reads + 4);
    EXPECT_EQ(GetLongProperty(m_driver.Get(), u"WRITECALLS"), writes + 1);
    // Read-only.
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"ReadCalls", u"0"), DISP_E_MEMBERNOTFOUND);
}

TEST_F(IoTest, BadArgumentsAreRefusedWithoutTouchingMemory) {
    DWORD h = AddItem(m_driver.Get(), u"R1");
    DWORD errors[1] = {2};
    VARIANT value;
    // Gives the VARIANT a valid empty state before its address goes to the driver.
    VariantInit(&value);
    EXPECT_EQ(m_driver->Read(h, 1, nullptr, errors), E_POINTER);
    EXPECT_EQ(m_driver->Read(h, 1, &value, nullptr), E_POINTER);
    EXPECT_EQ(m_driver->Write(h, 1, nullptr, errors), E_POINTER);
    // A count of zero succeeds even with null pointers, since there is nothing to transfer.
    EXPECT_EQ(m_driver->Read(h, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_driver->Write(0, 1, &value, errors), TESSEL_E_DRV_UNKNOWNHANDLE);
    // The refused call still fills in the error of the value, so a caller may look at either
    // result.
    EXPECT_EQ(errors[0], static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE));
}

TEST_F(IoTest, LatencyDelaysEveryCall) {
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"LATENCY", u"30"), S_OK);
    EXPECT_EQ(GetLongProperty(m_driver.Get(), u"Latency"), 30);
    DWORD h = AddItem(m_driver.Get(), u"R1");
    // The clock starts after the item is registered, so only the read and the write are timed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadBlock(m_driver.Get(), h, 1, VT_I2).hr, S_OK);
    EXPECT_EQ(WriteBlock(m_driver.Get(), h, {Variant(SHORT{1})}), S_OK);
    // Two calls of 30 ms each make at least 60 ms. No upper limit is checked, because a busy
    // machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Latency", u"-1"), E_INVALIDARG);
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Latency", u"60001"), E_INVALIDARG);
}

}  // namespace
}  // namespace tessel::simtest
