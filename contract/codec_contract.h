// The host's side of the codec boundary: messages, result codes, records and the
// codec procedure's type. Every module and every host includes this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef uint8_t BYTE;
typedef ULONG* PULONG;
typedef void* PVOID;

// param1 and param2 carry pointers, so they are as wide as one (32 bits on a 32-bit target).
typedef intptr_t CODECPARAM;

// Messages.
#define MMIOM_CODEC_CLOSE 0x0EC1u
#define MMIOM_CODEC_OPEN 0x0EC2u
#define MMIOM_CODEC_QUERYNAME 0x0EC3u
#define MMIOM_CODEC_QUERYNAMELENGTH 0x0EC4u
#define MMIOM_CODEC_DECOMPRESS 0x0EC6u

// Results.
#define CODEC_OK 0
#define CODEC_ERR_FAILED (-1)          // bad handle word at open, lock not obtained, set-up failed
#define CODEC_ERR_UNSUPPORTED (-2)     // message not answered
#define CODEC_ERR_NO_SLOT 5614         // all 16 instances in use
#define CODEC_ERR_INVALID_HANDLE 6505  // bad handle, slot not in use, null pRunTimeInfo

#define CODEC_MAX_INSTANCES 16u

// CODECOPEN.ulFlags: the source header is present.
#define CODECOPEN_SRCHDR 0x2u

// MMDECOMPRESS.ulFlags bits, named by value.
#define MMDECOMPRESS_FLAG_1 0x1u
#define MMDECOMPRESS_PALCHANGE 0x4u  // Video 1: the source is a palette-change record
#define MMDECOMPRESS_NODECODE 0x80u  // Cinepak: consume the frame without decoding it

typedef struct _RGB2 {
  BYTE bBlue;
  BYTE bGreen;
  BYTE bRed;
  BYTE fcOptions;
} RGB2, *PRGB2;

typedef struct _GENPAL {
  ULONG ulStartIndex;
  ULONG ulNumColors;
  PRGB2 prgb2Entries;
} GENPAL;

typedef struct _CODECVIDEOHEADER {
  ULONG ulStructLen;
  ULONG cx;
  ULONG cy;
  USHORT cPlanes;
  USHORT cBitCount;
  ULONG ulColorEncoding;
  GENPAL genpal;
} CODECVIDEOHEADER, *PCODECVIDEOHEADER;

typedef struct _CODECOPEN {
  ULONG ulFlags;
  PVOID pControlHdr;
  PVOID pSrcHdr;  // a CODECVIDEOHEADER when CODECOPEN_SRCHDR is set
  PVOID pDstHdr;
  PVOID pOtherInfo;
} CODECOPEN, *PCODECOPEN;

typedef struct _MMDECOMPRESS {
  ULONG ulStructLen;
  ULONG ulFlags;
  ULONG ulSrcBufLen;
  PVOID pSrcBuf;
  ULONG ulDstBufLen;
  PVOID pDstBuf;
  PVOID pRunTimeInfo;
  PVOID pControlHdr;
  PVOID pDstHdr;
  PVOID pOtherInfo;
} MMDECOMPRESS, *PMMDECOMPRESS;

// The codec procedure every module exports.
typedef LONG (*PFNCODECENTRY)(PULONG phCodec, ULONG ulMsg, CODECPARAM lParam1, CODECPARAM lParam2);

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__i386__)
// The host lays these records out for a 32-bit target; the modules rely on these offsets.
#define CODEC_ASSERT_OFFSET(rec, field, off) \
  static_assert(offsetof(rec, field) == (off), #rec "." #field " must be at byte " #off)
CODEC_ASSERT_OFFSET(CODECOPEN, ulFlags, 0);
CODEC_ASSERT_OFFSET(CODECOPEN, pSrcHdr, 8);
CODEC_ASSERT_OFFSET(CODECVIDEOHEADER, cx, 4);
CODEC_ASSERT_OFFSET(CODECVIDEOHEADER, cy, 8);
CODEC_ASSERT_OFFSET(CODECVIDEOHEADER, cBitCount, 14);
CODEC_ASSERT_OFFSET(CODECVIDEOHEADER, genpal.prgb2Entries, 28);
CODEC_ASSERT_OFFSET(MMDECOMPRESS, ulFlags, 4);
CODEC_ASSERT_OFFSET(MMDECOMPRESS, ulSrcBufLen, 8);
CODEC_ASSERT_OFFSET(MMDECOMPRESS, pSrcBuf, 12);
CODEC_ASSERT_OFFSET(MMDECOMPRESS, ulDstBufLen, 16);
CODEC_ASSERT_OFFSET(MMDECOMPRESS, pDstBuf, 20);
CODEC_ASSERT_OFFSET(MMDECOMPRESS, pRunTimeInfo, 24);
static_assert(sizeof(RGB2) == 4, "RGB2 is four bytes");
#undef CODEC_ASSERT_OFFSET
#endif
