#pragma once

// Both shared libraries build with hidden visibility; only what carries this
// mark is part of their interface.
#define ORBEL_API __attribute__((visibility("default")))
