/* The public header compiles as plain C99 (no C11 features required). */
#include "lumora_index.h"

size_t lumora_header_c99_record_size(void) { return sizeof(FfiSearchResult); }
