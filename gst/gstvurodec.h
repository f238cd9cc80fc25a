// The three decoder elements, one per codec module, and their registration.
#pragma once

#include <gst/gst.h>

// Registers vurocviddec, vuromsvcdec and vurorledec with the plug-in.
gboolean vuro_dec_register(GstPlugin* plugin);
