// What the plug-in's tests share: GStreamer set up on this build's plug-in, the vuro
// command's MD5s as the reference, MD5s of decoded GStreamer pictures, and the encoded
// frames of a sample as a demuxer hands them on.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gsttest {

// gst_init once, with this build's plug-in and a registry of the tests' own.
void InitGst();

std::string SamplePath(const std::string& name);

// Per frame, the MD5 of vuro's picture of a sample or a file at a full path, in the format
// the element sends by default: the 16-bit words `vuro decode --format md5` covers for
// Video 1 and RLE8; for Cinepak, which the element converts, the Y, Cb and Cr planes of
// `vuro decode --format y4m`. Throws when vuro gives none.
std::vector<std::string> VuroMd5s(const std::string& sample);

// Per frame of a sample, the MD5 in samples/expected.md5 (empty when it has none).
std::vector<std::string> ExpectedMd5s(const std::string& sample);

// The MD5 of a picture's visible pixels, top row first: the pixels' bytes for the packed
// formats, the Y, U and V planes for I420 and YV12.
std::string PictureMd5(GstBuffer* buffer, GstCaps* caps);

struct Decoded {
  std::vector<std::string> md5s;
  std::vector<GstClockTime> pts, durations;
  std::string error;  // first error message on the bus, if any
  std::string lastCaps;
};

// filesrc and avidemux on the file at path, then element, ending in "appsink name=sink".
std::string AviLaunch(const std::string& path, const std::string& element);

// Ends a run whose pictures appsink has given: the first error on the bus, else "no end
// of stream" when the sink did not reach it and that was wanted, else ""; then stops the
// pipeline and drops both references.
std::string EndRun(GstElement* pipeline, GstElement* appsink, bool wantEos);

// Runs a pipeline ending in "appsink name=sink" until the sink gives no more samples,
// each handed to `each`; then `atEnd` (when set) sees the pipeline before EndRun ends it.
// The error: of the launch text, or EndRun's.
std::string RunSamples(const std::string& launch, const std::function<void(GstSample*)>& each, bool wantEos,
                       const std::function<void(GstElement*)>& atEnd = {});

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
