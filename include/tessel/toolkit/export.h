// Marks the toolkit's out-of-line classes and functions as exported from
// libtessel-com.so, so components built with hidden visibility link to them.
#pragma once

#define TESSEL_TOOLKIT_API __attribute__((visibility("default")))
