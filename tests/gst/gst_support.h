// What the plug-in's tests share: GStreamer set up on this build's plug-in, the vuro
// command's MD5s as the reference, MD5s of decoded GStreamer pictures, and the encoded
// frames of a sample as a demuxer hands them on.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <map>
#include <string>
#include <vector>

namespace gsttest {

// gst_init once, with this build's plug-in and a registry of the tests' own.
void InitGst();

std::string SamplePath(const std::string& name);

// Per frame, the MD5 `vuro decode --format md5` gives.
std::vector<std::string> VuroMd5s(const std::string& sample);

// Per frame of a sample, the MD5 in samples/expected.md5 (empty when it has none).
std::vector<std::string> ExpectedMd5s(const std::string& sample);

// The MD5 vuro gives for a picture: visible pixels, top row first; 16-bit words for RGB15
// and RGB16, the Y, U and V planes for YV12.
std::string PictureMd5(GstBuffer* buffer, GstCaps* caps);

struct Decoded {
  std::vector<std::string> md5s;
  std::vector<GstClockTime> pts;
  std::string error;  // first error message on the bus, if any
  std::string lastCaps;
};

// Runs a pipeline ending in "appsink name=sink" to the end; collects each picture's MD5.
Decoded RunToEnd(const std::string& launch);

// The encoded video buffers of a file as the demuxer hands them on, with their caps.
struct Encoded {
  GstCaps* caps = nullptr;
  std::vector<GstBuffer*> buffers;
  Encoded() = default;
  Encoded(const Encoded&) = delete;
  Encoded& operator=(const Encoded&) = delete;
  ~Encoded();
};
void Demux(const std::string& sample, Encoded* out);

// The element that decodes a sample's format.
std::string ElementFor(const std::string& sample);

}  // namespace gsttest
