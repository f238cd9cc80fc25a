// libgstvuro: GStreamer decoders for Cinepak, Video 1 and RLE8 through the vuro codec modules.
#include <gst/gst.h>

#include "gstvurodec.h"

namespace {

gboolean PluginInit(GstPlugin* plugin) { return vuro_dec_register(plugin); }

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vuro,
                  "Cinepak, Video 1 and RLE8 decoders through the vuro codec modules", PluginInit,
                  VURO_GST_VERSION, "MIT/X11", "vuro", "vuro")
