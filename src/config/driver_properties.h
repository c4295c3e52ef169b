// The driver's properties as the configuration text sees them, read and
// written through the driver's IDispatch.
//
//     std::vector<ConfigProperty> props = ReadDriverProperties(dispatch);
//     PutDriverProperty(dispatch, u"PORT", u"COM1:");
//
// The properties are the property-gets of the dispatch's type information
// (number 0, locale 0x800) that are not hidden, in the order of the type
// information, each with its value converted to text (a value that does
// not convert, or a get that fails, gives the empty text).
#pragma once

#include <string>
#include <vector>

#include "config/config_text.h"
#include "tessel/com.h"

// The visible properties of pDispatch; empty when it gives no type
// information.
std::vector<ConfigProperty> ReadDriverProperties(IDispatch* pDispatch);

// Looks name up (GetIDsOfNames, locale 0x400) and puts value as VT_BSTR
// (DISPATCH_PROPERTYPUT).  The driver's answer is ignored: a name it does
// not know has no effect.
void PutDriverProperty(IDispatch* pDispatch, const std::u16string& name,
                       const std::u16string& value);
