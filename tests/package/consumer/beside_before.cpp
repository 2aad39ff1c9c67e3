// The application's own names first, then every installed header of the library.
#include "beside.h"

#include "all_headers.h"

#define BESIDE_CHECK besideBefore
#include "beside_check.h"
