#pragma once
// Moved into common/text.h; kept so that branches begun before the move still build.
#include "common/text.h"
