// Bad values and odd lists on a live group: one handle twice in a list,
// array item IDs with odd or oversized counts, values of types that do not
// convert or are malformed, arrays of the wrong length, and writes to
// read-only system variables.  Each call answers its code with per-item
// errors; the device reads and writes that follow must stay inside their
// buffers (the sanitizer builds check that).
#include <gtest/gtest.h>

#include "group_fixture.h"
#include "tessel/com/oleauto.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using namespace tessel::test::sweep;

// A VT_ARRAY | vt one-dimensional array of n zeroed elements.
Variant ZeroArray(VARTYPE vt, ULONG n) {
    Variant v;
    SAFEARRAYBOUND bound{n, 0};
    v.parray = SafeArrayCreate(vt, 1, &bound);
    // The array type is set only once the array exists. If SafeArrayCreate fails, the Variant
    // keeps the type it was constructed with and does not claim an array behind a null pointer.
    if (v.parray != nullptr) v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    return v;
}

class GroupValuesSweep : public GroupSweepTest {
  protected:
    // Adds one item, the handle (0 when refused) and the call's result.
    OPCHANDLE Add(const char16_t* id, HRESULT* phr = nullptr, VARTYPE vt = VT_EMPTY) {
        // The handle is read only on a plain S_OK. S_FALSE means the single item was refused, so
        // the result is 0, which callers take as "no item"; the code itself is passed on through
        // phr.
        auto added = AddItems(items.Get(), {{id, vt}});
        if (phr != nullptr) *phr = added.hr;
        return added.hr == S_OK ? added.handles[0] : 0;
    }
};

TEST_F(GroupValuesSweep, OneHandleTwiceInAList) {
    RunSweep({
        {"Read(device, same handle twice)",
         [&] {
             return SyncRead(items.Get(), OPC_DS_DEVICE, {live, live}).hr;
         },
         S_OK},
        {"Write(same handle twice)",
         [&] {
             // Both entries name the same item but carry different values. The row expects neither
             // to be refused as a duplicate; it does not check which value the item ends up with.
             return SyncWrite(items.Get(), {live, live}, {Variant(short{1}), Variant(short{2})}).hr;
         },
         S_OK},
        {"SetActiveState(same handle twice)",
         [&] {
             return SetActiveState(items.Get(), {live, live}, TRUE).hr;
         },
         S_OK},
        {"RemoveItems(same handle twice)",
         [&] {
             // This row removes its item for real, so it adds one of its own and leaves the shared
             // live item for the rows after it.
             const OPCHANDLE h = Add(u"R20");
             auto removed = RemoveItems(items.Get(), {h, h});
             // The list is worked through in order: the first entry removes the item and the
             // second no longer finds the handle. One success and one error make the whole call
             // S_FALSE. The size is checked first so that a call returning no errors is not
             // indexed.
             if (removed.errors.size() == 2) {
                 EXPECT_EQ(HrText(removed.errors[0]), HrText(S_OK));
                 EXPECT_EQ(HrText(removed.errors[1]), HrText(OPC_E_INVALIDHANDLE));
             }
             return removed.hr;
         },
         S_FALSE},
        {"AsyncIO2::Write(same handle twice)",
         [&] {
             auto io = items.As<IOPCAsyncIO2>();
             OPCHANDLE h[2] = {live, live};
             Variant v[2] = {Variant(short{3}), Variant(short{4})};
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             // S_OK here only says that the request was accepted with both entries; the row does
             // not wait for the completion.
             return io->Write(2, h, v, 11, &cancel, errors.put());
         },
         S_OK},
    });
}

TEST_F(GroupValuesSweep, ArrayItemIdsWithOddCounts) {
    struct Case {
        const char* name;
        const char16_t* id;
        HRESULT expected;
    };
    // The count is expected to end up as at least one, so {0}, {-3} and {} all give a usable item.
    // It is refused when it does not fit: 70000 is above 65535, and 100 elements from 65530 would
    // end at 65629, also above 65535. A refused item gives S_FALSE for the call, since it is the
    // only one in the list.
    const std::vector<Case> cases = {
        {"R30{4}", u"R30{4}", S_OK},
        {"R40{0} (one element)", u"R40{0}", S_OK},
        {"R50{-3} (one element)", u"R50{-3}", S_OK},
        {"R60{} (one element)", u"R60{}", S_OK},
        {"R70{4}zz (unknown suffix)", u"R70{4}zz", S_OK},
        {"R80{4}l (long suffix)", u"R80{4}l", S_OK},
        {"{5} (brace first)", u"{5}", S_FALSE},
        {"R90{4 (no closing brace)", u"R90{4", S_FALSE},
        {"R100{70000} (more than 16 bits)", u"R100{70000}", S_FALSE},
        {"R200{99999999999} (overflows)", u"R200{99999999999}", S_FALSE},
        {"R65530{100} (past the last address)", u"R65530{100}", S_FALSE},
    };
    std::vector<SweepCase> rows;
    for (const Case& c : cases) {
        // Rows are only collected here and run after the loop, in RunSweep, so each lambda takes
        // its own copy of the case.
        rows.push_back({std::string("AddItems+Read+Write ") + c.name,
                        [this, c] {
                            HRESULT hr = E_FAIL;
                            const OPCHANDLE h = Add(c.id, &hr);
                            // Refused IDs leave h at 0 and skip this block; for them the row
                            // checks nothing but the code from AddItems.
                            if (h != 0) {
                                // Device and cache reads, then writes of
                                // arrays shorter and longer than the item.
                                IOPCItemMgt* m = items.Get();
                                EXPECT_EQ(HrText(SyncRead(m, OPC_DS_DEVICE, {h}).hr), HrText(S_OK));
                                EXPECT_EQ(HrText(SyncRead(m, OPC_DS_CACHE, {h}).hr), HrText(S_OK));
                                // The results of these four writes are ignored on purpose: the row
                                // does not say which are accepted. What counts is the device read
                                // after them, which must still succeed.
                                SyncWrite(m, {h}, {ZeroArray(VT_I2, 1)});
                                SyncWrite(m, {h}, {ZeroArray(VT_I2, 300)});
                                // The elements are null BSTR pointers, so both their size and
                                // their type differ from the 16-bit integers written just before.
                                SyncWrite(m, {h}, {ZeroArray(VT_BSTR, 2)});
                                SyncWrite(m, {h}, {Variant(short{1})});
                                EXPECT_EQ(HrText(SyncRead(m, OPC_DS_DEVICE, {h}).hr), HrText(S_OK));
                                RemoveItems(items.Get(), {h});
                            }
                            return hr;
                        },
                        c.expected});
    }
    RunSweep(rows);
}

// Blob sizes are size hints: the item's string length, or for an array the
// element count when larger than the one in the ID.  A huge one must not
// turn into a huge buffer.  The driver takes element counts of 16 bits: an
// array sized past that fails its device reads with the driver's error
// (blob size 5 on R500{4} still reads: the driver has the registers).
TEST_F(GroupValuesSweep, HugeBlobSizes) {
    struct Case {
        const char* name;
        const char16_t* id;
        DWORD dwBlobSize;
        // Expected from the device read both before and after the writes. Adding the item must
        // succeed in all cases, whatever the blob size.
        HRESULT hrDeviceRead;
    };
    // 0x10000 is 65536, one more than 16 bits can hold, so it is the smallest count that fails.
    // Blob size 3 on R600{4} is below the count in the ID, so the item stays at 4 elements. For
    // the number L5 the blob size makes no difference to the read.
    const std::vector<Case> cases = {
        {"string, blob size 0xFFFFFFFF", u"S2", 0xFFFFFFFF, S_OK},
        {"string, blob size 0x80000000", u"S3", 0x80000000, S_OK},
        {"array, blob size 0xFFFFFFFF", u"R300{4}", 0xFFFFFFFF, S_FALSE},
        {"array, blob size 0x10000", u"R400{4}", 0x10000, S_FALSE},
        {"array, blob size 5", u"R500{4}", 5, S_OK},
        {"array, blob size 3", u"R600{4}", 3, S_OK},
        {"number, blob size 0xFFFFFFFF", u"L5", 0xFFFFFFFF, S_OK},
    };
    std::vector<SweepCase> rows;
    for (const Case& c : cases) {
        rows.push_back({std::string("AddItems+Read+Write ") + c.name,
                        [this, c] {
                            ItemDef def{c.id};
                            def.dwBlobSize = c.dwBlobSize;
                            auto added = AddItems(items.Get(), {def});
                            // The row expects S_OK, so returning a refusal here fails it, and
                            // handles[0] is not touched without an item behind it.
                            if (added.hr != S_OK) return added.hr;
                            const OPCHANDLE h = added.handles[0];
                            IOPCItemMgt* m = items.Get();
                            const ReadResult read = SyncRead(m, OPC_DS_DEVICE, {h});
                            EXPECT_EQ(HrText(read.hr), HrText(c.hrDeviceRead))
                                << (read.entries.empty() ? "" : HrText(read.entries[0].error));
                            // Every item gets both a text and an array of 8, whatever its type, so
                            // some of these writes cannot match. Their results are ignored; the
                            // next read must answer exactly as it did before them.
                            SyncWrite(m, {h}, {Variant(u"12")});
                            SyncWrite(m, {h}, {ZeroArray(VT_I2, 8)});
                            EXPECT_EQ(HrText(SyncRead(m, OPC_DS_DEVICE, {h}).hr),
                                      HrText(c.hrDeviceRead));
                            // The cache read must be S_OK in every case, including the two arrays
                            // whose device reads answer S_FALSE.
                            EXPECT_EQ(HrText(SyncRead(m, OPC_DS_CACHE, {h}).hr), HrText(S_OK));
                            // OPCITEMATTRIBUTES has blob fields of its own, so listing the items
                            // takes the odd size through one more path.
                            ComPtr<IEnumOPCItemAttributes> rowsEnum;
                            items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                                    reinterpret_cast<IUnknown**>(rowsEnum.put()));
                            OPCITEMATTRIBUTES* attrs = nullptr;
                            ULONG fetched = 0;
                            if (rowsEnum) rowsEnum->Next(10, &attrs, &fetched);
                            // The client owns the rows that Next hands out. Without an enumerator,
                            // attrs is still null and fetched still 0 here.
                            FreeAttributes(attrs, fetched);
                            return RemoveItems(items.Get(), {h}).hr;
                        },
                        S_OK});
    }
    RunSweep(rows);
}

TEST_F(GroupValuesSweep, ValuesThatDoNotConvert) {
    // Plain VARIANTs: a Variant copy would clean the malformed ones up.
    auto badVariant = [] {
        VARIANT v;
        VariantInit(&v);
        v.vt = static_cast<VARTYPE>(0x7777);
        return v;
    };
    // The type promises an array but the pointer is null, so code that trusts the type alone would
    // follow a null SAFEARRAY.
    auto nullArray = [] {
        VARIANT v;
        VariantInit(&v);
        v.vt = static_cast<VARTYPE>(VT_ARRAY | VT_I2);
        v.parray = nullptr;
        return v;
    };
    // By COM convention a null BSTR stands for an empty string. That is why the rows below expect
    // a string item to take it and a number to refuse it.
    auto nullString = [] {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = nullptr;
        return v;
    };
    auto sync = items.As<IOPCSyncIO>();
    // Writes one value (not owned) to h; the item's error in *perr.
    auto single = [&](const VARIANT& value, HRESULT* perr, OPCHANDLE h = 0) {
        OPCHANDLE handle = h != 0 ? h : live;
        // Copies only the bits of the VARIANT, and nothing here clears the copy. Strings and
        // arrays still belong to the caller, whose temporary lives until the full call expression
        // ends.
        VARIANT v = value;
        TaskOut<HRESULT> errors;
        const HRESULT hr = sync->Write(1, &handle, &v, errors.put());
        *perr = errors.p == nullptr ? E_UNEXPECTED : errors.p[0];
        return hr;
    };
    const OPCHANDLE readOnly = Add(u"@SystemVariable@ReadTime");
    const OPCHANDLE text = Add(u"S1");
    ASSERT_NE(readOnly, 0u);
    // Needed before the rows run: single() takes a handle of 0 to mean the live item, so a missing
    // text item would send the string rows to the wrong target.
    ASSERT_NE(text, 0u);
    RunSweep({
        {"Write(malformed VARIANT type)",
         [&] {
             // err starts with the opposite of what the row expects: S_OK where a failure is due,
             // E_FAIL where success is due. A call that left it alone would not pass.
             HRESULT err = S_OK;
             const HRESULT hr = single(badVariant(), &err);
             EXPECT_TRUE(FAILED(err));
             return hr;
         },
         S_FALSE},
        {"Write(array with null SAFEARRAY to a scalar)",
         [&] {
             HRESULT err = S_OK;
             const HRESULT hr = single(nullArray(), &err);
             EXPECT_TRUE(FAILED(err));
             return hr;
         },
         S_FALSE},
        {"Write(array to a scalar)",
         [&] {
             HRESULT err = S_OK;
             const HRESULT hr = single(ZeroArray(VT_I2, 3), &err);
             EXPECT_TRUE(FAILED(err));
             return hr;
         },
         S_FALSE},
        {"Write(null BSTR to a number)",
         [&] {
             HRESULT err = S_OK;
             const HRESULT hr = single(nullString(), &err);
             EXPECT_TRUE(FAILED(err));
             return hr;
         },
         S_FALSE},
        {"Write(null BSTR to a string)",
         [&] {
             HRESULT err = E_FAIL;
             const HRESULT hr = single(nullString(), &err, text);
             EXPECT_EQ(HrText(err), HrText(S_OK));
             return hr;
         },
         S_OK},
        {"Write(string longer than the driver takes)",
         [&] {
             HRESULT err = S_OK;
             // The text needs no conversion for a string item; its 100000 characters are what
             // makes the write fail, and that must come back as the item's error.
             const HRESULT hr = single(Variant(std::u16string(100000, u'x')), &err, text);
             EXPECT_TRUE(FAILED(err));
             return hr;
         },
         S_FALSE},
        {"Write(out of range for VT_I2)",
         [&] {
             HRESULT err = S_OK;
             // 1000000 is above 32767, the largest VT_I2 value, so the conversion must report an
             // overflow and not write a truncated number.
             const HRESULT hr = single(Variant(LONG{1000000}), &err);
             EXPECT_EQ(HrText(err), HrText(DISP_E_OVERFLOW));
             return hr;
         },
         S_FALSE},
        {"Write(read-only system variable)",
         [&] {
             const WriteResult write = SyncWrite(items.Get(), {readOnly}, {Variant(LONG{5})});
             EXPECT_EQ(write.errors, std::vector<HRESULT>{OPC_E_BADRIGHTS});
             return write.hr;
         },
         S_FALSE},
        {"AsyncIO2::Write(malformed VARIANT type)",
         [&] {
             // The sink must be advised before the write, since the item's error arrives only
             // through its callback. If advising fails, the row ends at once and does not wait for
             // a call that cannot come.
             if (AdviseDataSink(items.Get(), sink.Get()) == 0) return E_UNEXPECTED;
             auto io = items.As<IOPCAsyncIO2>();
             OPCHANDLE h = live;
             VARIANT v = badVariant();
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             // Unlike the synchronous write of the same value, this call answers S_OK: the request
             // is accepted and the bad type is reported later, under transaction 12.
             const HRESULT hr = io->Write(1, &h, &v, 12, &cancel, errors.put());
             // The value is not written; the completion says why.
             EXPECT_TRUE(sink->WaitFor([](const auto& calls) {
                 // The sink may have recorded other callbacks too, so the search goes by kind and
                 // transaction ID and not by position.
                 for (const auto& c : calls) {
                     if (c.kind == CallbackCall::WriteComplete && c.dwTransid == 12 &&
                         c.items.size() == 1 && FAILED(c.items[0].error)) {
                         return true;
                     }
                 }
                 return false;
             }));
             return hr;
         },
         S_OK},
        {"AddItems(requested type malformed)",
         [&] {
             HRESULT hr = E_FAIL;
             Add(u"R21", &hr, static_cast<VARTYPE>(0x7777));
             return hr;
         },
         S_FALSE},
        {"SetDatatypes(system variable)",
         [&] {
             auto m = items.Get();
             OPCHANDLE h = readOnly;
             VARTYPE vt = VT_R8;
             TaskOut<HRESULT> errors;
             const HRESULT hr = m->SetDatatypes(1, &h, &vt, errors.put());
             // The type is valid in itself; it is refused for this item, so the error is in the
             // list and the call answers S_FALSE.
             EXPECT_EQ(Copy(errors.p, 1), std::vector<HRESULT>{OPC_E_BADTYPE});
             return hr;
         },
         S_FALSE},
    });
}

}  // namespace
