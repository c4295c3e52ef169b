// The VARTYPE name table of the debug lines.
#include "io/var_type_names.h"

const OLECHAR* const VarTypeNames[kVarTypeNameCount] = {
    u"VT_EMPTY",
    u"VT_NULL",
    u"VT_I2",
    u"VT_I4",
    u"VT_R4",
    u"VT_R8",
    u"VT_CY",
    u"VT_DATE",
    u"VT_BSTR",
    u"VT_DISPATCH",
    u"VT_ERROR",
    u"VT_BOOL",
    u"VT_VARIANT",
    u"VT_UNKNOWN",
    u"VT_DECIMAL",
    u"15",
    u"VT_I1",
    u"VT_UI1",
    u"VT_UI2",
    u"VT_UI4",
    u"VT_I8",
    u"VT_UI8",
    u"VT_INT",
    u"VT_UINT",
    u"VT_VOID",
    u"VT_HRESULT",
    u"VT_PTR",
    u"VT_SAFEARRAY",
    u"VT_CARRAY",
    u"VT_USERDEFINED",
    u"VT_LPSTR",
    u"VT_LPWSTR",
    u"32",
    u"33",
    u"34",
    u"35",
    u"VT_RECORD",
    u"37",
    u"38",
    u"39",
    u"40",
    u"41",
    u"42",
    u"43",
    u"44",
    u"45",
    u"46",
    u"47",
    u"48",
    u"49",
    u"50",
    u"51",
    u"52",
    u"53",
    u"54",
    u"55",
    u"56",
    u"57",
    u"58",
    u"59",
    u"60",
    u"61",
    u"62",
    u"63",
    u"VT_FILETIME",
    u"VT_BLOB",
    u"VT_STREAM",
    u"VT_STORAGE",
    u"VT_STREAMED_OBJECT",
    u"VT_STORED_OBJECT",
    u"VT_BLOB_OBJECT",
    u"VT_CF",
    u"VT_CLSID",
};

namespace {

std::u16string Decimal(unsigned v) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v != 0);
    return s;
}

}  // namespace

std::u16string VarTypeName(VARTYPE vt) {
    if (vt < kVarTypeNameCount) return VarTypeNames[vt];
    static constexpr struct {
        VARTYPE bit;
        const char16_t* name;
    } kFlags[] = {
        {0x1000, u"VT_VECTOR|"},
        {0x2000, u"VT_ARRAY|"},
        {0x4000, u"VT_BYREF|"},
        {0x8000, u"VT_RESERVED|"},
    };
    std::u16string name;
    for (const auto& f : kFlags) {
        if ((vt & f.bit) != 0) name += f.name;
    }
    const VARTYPE base = vt & 0x0FFF;
    name += base < kVarTypeNameCount ? std::u16string(VarTypeNames[base]) : Decimal(base);
    return name;
}
