// JSON lines for --json.
#include "json.h"

#include <cmath>
#include <cstdio>

#include "format.h"
#include "tessel/toolkit/values.h"

namespace tessel::cli {

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

namespace {

std::string JsonScalar(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return "null";
        case VT_BOOL:
            return v.boolVal ? "true" : "false";
        case VT_BSTR:
        case VT_DATE:
        case VT_ERROR:
        case VT_DECIMAL:
            return JsonString(ValueText(v));
        case VT_R4:
        case VT_R8: {
            const double d = v.vt == VT_R4 ? v.fltVal : v.dblVal;
            if (!std::isfinite(d)) return "null";
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", d);
            if (v.vt == VT_R4) std::snprintf(text, sizeof text, "%.9g", d);
            return text;
        }
        default:
            if (ValueNumber(v)) return ValueText(v);
            return JsonString(ValueText(v));
    }
}

}  // namespace

std::string JsonValue(const VARIANT& v) {
    if ((v.vt & VT_ARRAY) == 0) return JsonScalar(v);
    SAFEARRAY* psa = v.parray;
    if (psa == nullptr || SafeArrayGetDim(psa) != 1) return "[]";
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(psa, 1, &lo);
    SafeArrayGetUBound(psa, 1, &hi);
    const VARTYPE elem = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    std::string out = "[";
    for (LONG i = lo; i <= hi; ++i) {
        Variant e;
        HRESULT hr = E_NOTIMPL;
        if (elem == VT_VARIANT) {
            hr = SafeArrayGetElement(psa, &i, static_cast<VARIANT*>(&e));
        } else if (elem != VT_DECIMAL) {
            e.vt = elem;
            hr = SafeArrayGetElement(psa, &i, &e.llVal);
            if (FAILED(hr)) e.vt = VT_EMPTY;
        }
        if (i > lo) out += ",";
        out += SUCCEEDED(hr) ? JsonScalar(e) : "null";
    }
    return out + "]";
}

void JsonObject::Key(std::string_view key) {
    if (!m_body.empty()) m_body += ",";
    m_body += JsonString(key);
    m_body += ":";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
    Key(key);
    m_body += JsonString(text);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, long long number) {
    Key(key);
    m_body += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool flag) {
    Key(key);
    m_body += flag ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::AddValue(std::string_view key, const VARIANT& v) {
    Key(key);
    m_body += JsonValue(v);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, const std::vector<std::string>& texts) {
    Key(key);
    m_body += "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) m_body += ",";
        m_body += JsonString(texts[i]);
    }
    m_body += "]";
    return *this;
}

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
    Key(key);
    m_body += json;
    return *this;
}

void PrintJson(const JsonObject& o) {
    const std::string text = o.Text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tessel::cli
