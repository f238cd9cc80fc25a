#define RLE_WIDE 1
#include "rle_decode.inc"
