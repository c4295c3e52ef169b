// Placeholder: filled by the toolkit work.
#pragma once
#include "tessel/com/oleauto.h"
