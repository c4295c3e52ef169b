// `tessel props ITEM`: the item's properties as the server reports them
// (IOPCItemProperties), without a group.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "command.h"
#include "json.h"
#include "operations.h"
#include "table.h"
#include "tessel/toolkit/strings.h"

namespace tessel::cli {

namespace {

int RunProps(Session& session, const std::string& item) {
    auto props = ComPtr<IOPCServer>(session.Server()).As<IOPCItemProperties>();
    if (!props) throw Failure("item properties: not available in this build");
    std::u16string id = ToUtf16(item);
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    HRESULT hr = props->QueryAvailableProperties(id.data(), &count, &ids, &descriptions, &types);
    if (FAILED(hr)) {
        CoTaskMemFree(ids);
        CoTaskMemFree(descriptions);
        CoTaskMemFree(types);
        session.Check(hr, item);
    }
    std::vector<DWORD> idList(ids, ids + count);
    std::vector<std::string> names;
    std::vector<VARTYPE> typeList(types, types + count);
    for (DWORD i = 0; i < count; ++i) {
        names.push_back(ToUtf8(View(descriptions[i])));
        CoTaskMemFree(descriptions[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);

    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    hr = props->GetItemProperties(id.data(), count, idList.data(), &values, &errors);
    if (FAILED(hr)) {
        if (values != nullptr)
            for (DWORD i = 0; i < count; ++i) VariantClear(&values[i]);
        CoTaskMemFree(values);
        CoTaskMemFree(errors);
        session.Check(hr, item);
    }
    std::vector<Variant> valueList(count);
    std::vector<HRESULT> errorList(count, S_OK);
    for (DWORD i = 0; i < count; ++i) {
        if (values != nullptr) valueList[i].Attach(&values[i]);
        if (errors != nullptr) errorList[i] = errors[i];
    }
    CoTaskMemFree(values);
    CoTaskMemFree(errors);

    Table t({"ID", "PROPERTY", "TYPE", "VALUE"});
    for (DWORD i = 0; i < count; ++i) {
        const Variant& v = valueList[i];
        std::string text;
        if (FAILED(errorList[i])) {
            text = session.Describe(errorList[i]);
        } else if (idList[i] == OPC_PROP_CDT && v.vt == VT_I2) {
            text = TypeName(static_cast<VARTYPE>(v.iVal));  // a type, shown by name
        } else if (idList[i] == OPC_PROP_QUALITY && v.vt == VT_I2) {
            text = QualityText(static_cast<WORD>(v.iVal));
        } else if (idList[i] == OPC_PROP_RIGHTS && v.vt == VT_I4) {
            const bool r = (v.lVal & OPC_READABLE) != 0, w = (v.lVal & OPC_WRITEABLE) != 0;
            text = std::string(r && w ? "read/write"
                               : r    ? "read"
                               : w    ? "write"
                                      : "none") +
                   " (" + std::to_string(v.lVal) + ")";
        } else {
            text = ValueText(v);
        }
        if (session.Options().json) {
            JsonObject o;
            o.Add("item", item)
                .Add("id", static_cast<long long>(idList[i]))
                .Add("property", names[i])
                .Add("type", TypeName(typeList[i]))
                .AddValue("value", v)
                .Add("text", text);
            PrintJson(o);
        } else {
            t.Row({std::to_string(idList[i]), names[i], TypeName(typeList[i]), text});
        }
    }
    if (!session.Options().json) t.Print(stdout);
    return kExitOk;
}

}  // namespace

void AddPropsCommand(CLI::App& app, Commands& commands) {
    auto item = std::make_shared<std::string>();
    CLI::App* sub = app.add_subcommand("props", "show the properties of an item ID");
    sub->add_option("ITEM", *item, "item ID")->required();
    sub->callback([&commands, item] {
        commands.run = [&commands, item] {
            Session session(commands.global);
            return RunProps(session, *item);
        };
    });
}

}  // namespace tessel::cli
