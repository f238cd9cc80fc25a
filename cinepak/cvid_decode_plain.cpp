// Builds the same shared decoder source with byte swapping switched off.
#define CVID_USE_BSWAP 0
#include "cvid_decode.inc"
