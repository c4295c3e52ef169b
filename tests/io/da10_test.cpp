// The OPC DA 1.0 data advise: the stream builders decoded by a test
// client, the IDataObject format checks, GetData, and the streams that
// advised sinks receive after the update scans.
#include <gtest/gtest.h>

#include <cstring>

#include "io/da10_streams.h"
#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/sync.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;

// Decodes a block handed out by a builder and frees it.
DecodedStream Decode(HGLOBAL h, bool bWithTime, bool bWrite = false) {
    const SIZE_T size = GlobalSize(h);
    const auto* base = static_cast<const BYTE*>(GlobalLock(h));
    DecodedStream out = DecodeStream(base, size, bWithTime, bWrite);
    GlobalUnlock(h);
    GlobalFree(h);
    return out;
}

// ---------------------------------------------------------------------------
// Builders

TEST(Da10Streams, FormatNumbersAreTheRegisteredClipboardFormats) {
    const Da10Formats& f = GetDa10Formats();
    EXPECT_EQ(f.dwDataTime, RegisterClipboardFormatW(u"OPCSTMFORMATDATATIME"));
    EXPECT_EQ(f.dwData, RegisterClipboardFormatW(u"OPCSTMFORMATDATA"));
    EXPECT_EQ(f.dwWriteComplete, RegisterClipboardFormatW(u"OPCSTMFORMATWRITECOMPLETE"));
    EXPECT_NE(f.dwDataTime, f.dwData);
    EXPECT_NE(f.dwData, f.dwWriteComplete);
    EXPECT_GE(f.dwDataTime, 0xC000u);
}

TEST(Da10Streams, DataStreamCarriesScalarsStringsAndArraysAfterTheirVariants) {
    Variant number(LONG{-7});
    Variant text(u"hello");
    Variant array;
    array.vt = VT_ARRAY | VT_I2;
    array.parray = SafeArrayCreateVector(VT_I2, 0, 3);
    ASSERT_NE(array.parray, nullptr);
    for (LONG i = 0; i < 3; ++i) {
        SHORT v = static_cast<SHORT>(10 * (i + 1));
        ASSERT_EQ(SafeArrayPutElement(array.parray, &i, &v), S_OK);
    }
    FILETIME ft{0x11223344, 0x01D00000};
    const Da10DataEntry entries[] = {{1, OPC_QUALITY_GOOD, ft, &number},
                                     {2, OPC_QUALITY_UNCERTAIN, ft, &text},
                                     {3, OPC_QUALITY_GOOD, ft, &array},
                                     {4, OPC_QUALITY_BAD, ft, nullptr}};
    for (bool bWithTime : {true, false}) {
        HGLOBAL h = nullptr;
        ASSERT_EQ(BuildDataStream(bWithTime, 99, 5, S_FALSE, entries, &h), S_OK);
        DecodedStream s = Decode(h, bWithTime);
        ASSERT_TRUE(s.ok) << bWithTime;
        EXPECT_EQ(s.header.dwItemCount, 4u);
        EXPECT_EQ(s.header.hClientGroup, 99u);
        EXPECT_EQ(s.header.dwTransactionID, 5u);
        EXPECT_EQ(s.header.hrStatus, S_FALSE);
        ASSERT_EQ(s.items.size(), 4u);
        EXPECT_EQ(s.items[0].hClient, 1u);
        EXPECT_EQ(s.items[0].vt, VT_I4);
        EXPECT_EQ(s.items[0].raw.lVal, -7);
        EXPECT_EQ(s.items[1].vt, VT_BSTR);
        EXPECT_EQ(s.items[1].text, u"hello");
        EXPECT_EQ(s.items[1].wQuality, OPC_QUALITY_UNCERTAIN);
        EXPECT_EQ(s.items[2].vt, VT_ARRAY | VT_I2);
        EXPECT_EQ(s.items[2].arrayHead.rgsabound[0].cElements, 3u);
        ASSERT_EQ(s.items[2].arrayData.size(), 6u);
        SHORT values[3];
        std::memcpy(values, s.items[2].arrayData.data(), sizeof values);
        EXPECT_EQ(values[0], 10);
        EXPECT_EQ(values[2], 30);
        EXPECT_EQ(s.items[3].vt, VT_EMPTY);
        if (bWithTime) {
            EXPECT_EQ(s.items[0].ftTimeStamp.dwLowDateTime, ft.dwLowDateTime);
            EXPECT_EQ(s.items[0].ftTimeStamp.dwHighDateTime, ft.dwHighDateTime);
        }
    }
}

TEST(Da10Streams, ValueAStreamCannotCarryBecomesEmpty) {
    Variant unknown;
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = nullptr;
    Variant kept(SHORT{3});
    const Da10DataEntry entries[] = {{1, OPC_QUALITY_GOOD, {}, &unknown},
                                     {2, OPC_QUALITY_GOOD, {}, &kept}};
    HGLOBAL h = nullptr;
    ASSERT_EQ(BuildDataStream(false, 0, 0, S_OK, entries, &h), S_FALSE);
    DecodedStream s = Decode(h, false);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.items[0].vt, VT_EMPTY);
    EXPECT_EQ(s.items[1].raw.iVal, 3);
    EXPECT_EQ(BuildDataStream(false, 0, 0, S_OK, entries, nullptr), E_INVALIDARG);
}

TEST(Da10Streams, WriteCompleteStreamListsEveryItem) {
    const Da10WriteEntry entries[] = {{7, S_OK}, {0, OPC_E_INVALIDHANDLE}};
    HGLOBAL h = nullptr;
    ASSERT_EQ(BuildWriteCompleteStream(3, 12, S_FALSE, entries, &h), S_OK);
    EXPECT_EQ(GlobalSize(h), sizeof(OPCGROUPHEADERWRITE) + 2 * sizeof(OPCITEMHEADERWRITE));
    DecodedStream s = Decode(h, false, true);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.writeHeader.dwItemCount, 2u);
    EXPECT_EQ(s.writeHeader.hClientGroup, 3u);
    EXPECT_EQ(s.writeHeader.dwTransactionID, 12u);
    EXPECT_EQ(s.writeHeader.hrStatus, S_FALSE);
    EXPECT_EQ(s.writeItems[0].hClient, 7u);
    EXPECT_EQ(s.writeItems[1].dwError, OPC_E_INVALIDHANDLE);
}

// ---------------------------------------------------------------------------
// IDataObject of a group

class DataAdviseTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        sim = SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
        items = sim.AddGroup(FALSE, 50);
        ASSERT_TRUE(items);
        data = items.As<IDataObject>();
        ASSERT_TRUE(data);
    }
    void TearDown() override {
        data.Reset();
        items.Reset();
        sim = SimServer{};
        ComTest::TearDown();
    }
    ComPtr<RecordingAdviseSink> NewAdviseSink() const {
        return tessel::MakeComObject<RecordingAdviseSink>(f.dwDataTime, f.dwWriteComplete);
    }
    void Activate() {
        DWORD revised = 0;
        BOOL active = TRUE;
        ASSERT_EQ(items.As<IOPCGroupStateMgt>()->SetState(nullptr, &revised, &active, nullptr,
                                                          nullptr, nullptr, nullptr),
                  S_OK);
    }

    const Da10Formats& f = GetDa10Formats();
    SimServer sim;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IDataObject> data;
};

TEST_F(DataAdviseTest, DAdviseAndQueryGetDataCheckTheFormat) {
    auto sink = NewAdviseSink();
    struct Case {
        FORMATETC format;
        HRESULT advise;
        HRESULT query;
    };
    FORMATETC otherAspect = StreamFormat(f.dwData);
    otherAspect.dwAspect = DVASPECT_ICON;
    FORMATETC otherIndex = StreamFormat(f.dwData);
    otherIndex.lindex = 0;
    const Case cases[] = {
        {StreamFormat(f.dwData, TYMED_ISTREAM), E_FAIL, DV_E_TYMED},
        {otherAspect, E_FAIL, S_OK},
        {otherIndex, E_FAIL, S_OK},
        {StreamFormat(1), E_FAIL, DV_E_FORMATETC},
        {StreamFormat(f.dwWriteComplete), S_OK, DV_E_FORMATETC},
        {StreamFormat(f.dwDataTime), S_OK, S_OK},
        {StreamFormat(f.dwData), S_OK, S_OK},
    };
    for (const Case& c : cases) {
        FORMATETC format = c.format;
        DWORD connection = 123;
        EXPECT_EQ(data->DAdvise(&format, 0, sink.Get(), &connection), c.advise) << format.cfFormat;
        if (c.advise == S_OK) {
            EXPECT_EQ(connection, format.cfFormat);
        }
        EXPECT_EQ(data->QueryGetData(&format), c.query) << format.cfFormat;
    }
    FORMATETC format = StreamFormat(f.dwData);
    DWORD connection = 0;
    EXPECT_EQ(data->DAdvise(nullptr, 0, sink.Get(), &connection), E_POINTER);
    EXPECT_EQ(data->DAdvise(&format, 0, nullptr, &connection), E_POINTER);
    EXPECT_EQ(data->QueryGetData(nullptr), E_POINTER);
    // One sink per format.
    EXPECT_EQ(data->DAdvise(&format, 0, NewAdviseSink().Get(), &connection), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(data->DUnadvise(f.dwData), S_OK);
    EXPECT_EQ(data->DUnadvise(f.dwData), OLE_E_NOCONNECTION);
    EXPECT_EQ(data->DUnadvise(4711), OLE_E_NOCONNECTION);

    IEnumSTATDATA* enumAdvise = nullptr;
    EXPECT_EQ(data->EnumDAdvise(&enumAdvise), E_NOTIMPL);
    IEnumFORMATETC* enumFormats = nullptr;
    EXPECT_EQ(data->EnumFormatEtc(DATADIR_GET, &enumFormats), E_NOTIMPL);
}

TEST_F(DataAdviseTest, GetDataAnswersWithTheStreamOfTheActiveItems) {
    auto written = AddItems(items.Get(), {{u"R1", VT_EMPTY, FALSE}, {u"S1", VT_EMPTY, FALSE}});
    ASSERT_EQ(written.hr, S_OK);
    ASSERT_EQ(SyncWrite(items.Get(), written.handles, {Variant(SHORT{42}), Variant(u"hello")}).hr,
              S_OK);
    auto added = AddItems(items.Get(), {{u"R1", VT_I4, TRUE, 0, 1},
                                        {u"S1", VT_EMPTY, TRUE, 0, 2},
                                        {u"R2", VT_EMPTY, FALSE, 0, 3}});
    ASSERT_EQ(added.hr, S_OK);
    // Fresh values from the device into the cache.
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, added.handles).hr, S_OK);

    FORMATETC format = StreamFormat(f.dwDataTime);
    STGMEDIUM medium{};
    EXPECT_EQ(data->GetData(nullptr, &medium), E_INVALIDARG);
    EXPECT_EQ(data->GetData(&format, nullptr), E_INVALIDARG);
    FORMATETC write = StreamFormat(f.dwWriteComplete);
    EXPECT_EQ(data->GetData(&write, &medium), DV_E_FORMATETC);

    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ASSERT_EQ(medium.tymed, DWORD{TYMED_HGLOBAL});
    DecodedStream s = Decode(medium.hGlobal, true);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.items.size(), 2u) << "active items only";
    for (const StreamItem& item : s.items) {
        EXPECT_EQ(item.wQuality, OPC_QUALITY_GOOD);
        if (item.hClient == 1) {
            EXPECT_EQ(item.vt, VT_I4) << "in the requested type";
            EXPECT_EQ(item.raw.lVal, 42);
        } else {
            EXPECT_EQ(item.hClient, 2u);
            EXPECT_EQ(item.vt, VT_BSTR);
            EXPECT_EQ(item.text, u"hello");
        }
    }
}

TEST_F(DataAdviseTest, AdvisedSinksGetEachChangeOnceAndSoDoesTheDataCallback) {
    // With OPC DA 1.0 sinks advised, the changed marks must still be cleared
    // after each pass: the IOPCDataCallback sink sees a value once.
    auto withTime = NewAdviseSink();
    auto plain = NewAdviseSink();
    FORMATETC timeFormat = StreamFormat(f.dwDataTime);
    FORMATETC dataFormat = StreamFormat(f.dwData);
    DWORD connection = 0;
    ASSERT_EQ(data->DAdvise(&timeFormat, 0, withTime.Get(), &connection), S_OK);
    ASSERT_EQ(data->DAdvise(&dataFormat, 0, plain.Get(), &connection), S_OK);
    auto callback = tessel::MakeComObject<RecordingDataSink>();
    ASSERT_NE(AdviseDataSink(items.Get(), callback.Get()), 0u);

    auto added = AddItems(items.Get(), {{u"R7", VT_EMPTY, TRUE, 0, 70}});
    ASSERT_EQ(added.hr, S_OK);
    Activate();
    auto good = [](const std::vector<DecodedStream>& streams) {
        for (const auto& s : streams) {
            if (s.ok && s.items.size() == 1 && s.items[0].wQuality == OPC_QUALITY_GOOD) return true;
        }
        return false;
    };
    ASSERT_TRUE(withTime->WaitFor(good));
    ASSERT_TRUE(plain->WaitFor(good));
    tessel::Sleep(400);  // several scans of an unchanged value

    std::size_t reports = 0;
    for (const auto& call : callback->Calls()) reports += call.items.size();
    EXPECT_LE(reports, 2u) << "added (uncertain), then read (good); never again";
    for (const auto& s : withTime->Streams()) {
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.dwFormat, f.dwDataTime);
        EXPECT_EQ(s.header.dwTransactionID, 0u);
        ASSERT_EQ(s.items.size(), 1u);
        EXPECT_EQ(s.items[0].hClient, 70u);
    }
    EXPECT_LE(withTime->Streams().size(), 2u);
    EXPECT_LE(plain->Streams().size(), 2u);
}

}  // namespace
