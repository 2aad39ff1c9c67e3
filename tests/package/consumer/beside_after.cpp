// Every installed header of the library first, then the application's own names.
#include "all_headers.h"

#include "beside.h"

#define BESIDE_CHECK besideAfter
#include "beside_check.h"
