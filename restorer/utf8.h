#pragma once
// Names and index text are checked with the common UTF-8 rules.
#include "common/utf8.h"
