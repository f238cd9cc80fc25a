// Sets the byte-swap switch before including the shared decoder source.
#define CVID_USE_BSWAP 1
#include "cvid_decode.inc"
