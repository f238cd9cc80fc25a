#define RLE_WIDE 0
#include "rle_decode.inc"
