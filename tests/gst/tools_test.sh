#!/usr/bin/env bash
# The GStreamer command-line tools with the plug-in, each in a process of its own, as a user
# runs them:
#   tools_test.sh CASE BUILD_DIR SAMPLES PLUGIN_DIR PLUGIN_INSTALL_DIR SANITIZE CXX LIB_DIR MODULE_DIR
# (the last two: where the platform library and the modules are installed under a prefix)
set -euo pipefail
case_name=$1 build=$2 samples=$3 plugin_dir=$4 install_rel=$5 sanitize=${6:-} cxx=${7:-c++}
lib_rel=${8:-lib/vuro/lib} module_rel=${9:-lib/vuro/modules}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export GST_REGISTRY=$tmp/registry.bin GST_PLUGIN_PATH=$plugin_dir
unset VURO_MODULE_PATH
# System-wide tables of this run only, apart from any player's or other test run's.
export VURO_NAMESPACE=gst-tools-$$
if [ -n "$sanitize" ]; then
  # The tools are not built with the sanitizer: its runtime must come first.
  case "$("$cxx" --version)" in
    *clang*) echo "skipped: tools cannot load a clang sanitizer build"; exit 77 ;;
  esac
  preload=
  for rt in asan tsan; do
    if [[ ",$sanitize," == *",${rt/tsan/thread},"* || ",$sanitize," == *",${rt/asan/address},"* ]]; then
      preload=$("$cxx" -print-file-name=lib$rt.so)
    fi
  done
  [ -n "$preload" ] && export LD_PRELOAD=$preload
  export ASAN_OPTIONS=detect_leaks=0
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

decode() {  # decode SAMPLE DEMUXER ELEMENT [ELEMENT PROPERTIES]
  gst-launch-1.0 -q filesrc location="$samples/$1" ! "$2" ! "${@:3}" ! fakesink
}

case "$case_name" in
  inspect)
    gst-inspect-1.0 vuro >"$tmp/plugin" || fail "gst-inspect-1.0 vuro"
    grep -q '3 elements' "$tmp/plugin" || fail "plug-in does not list 3 elements"
    grep -q "Filename .*$plugin_dir/libgstvuro.so" "$tmp/plugin" || fail "not the build's plug-in"
    while read -r element sink src; do
      gst-inspect-1.0 "$element" >"$tmp/$element" || fail "gst-inspect-1.0 $element"
      for want in "Codec/Decoder/Video" "primary" "$sink" "format: $src" "module-path" "slot-wait"; do
        grep -q -- "$want" "$tmp/$element" || fail "$element: no '$want' in gst-inspect-1.0"
      done
    done <<'LIST'
vurocviddec video/x-cinepak { (string)I420, (string)YV12, (string)BGRx, (string)RGBx, (string)xRGB, (string)xBGR, (string)RGB, (string)BGR }
vuromsvcdec video/x-msvideocodec RGB15
vurorledec video/x-rle RGB16
LIST
    ;;
  launch)
    # Modules found from the plug-in's own place in the build tree.
    GST_DEBUG=vurodec:5 GST_DEBUG_NO_COLOR=1 decode cinepak_320x240.avi avidemux vurocviddec \
      2>"$tmp/log" || { cat "$tmp/log" >&2; fail "cinepak pipeline"; }
    grep -q "loaded VUROCVID from $plugin_dir/" "$tmp/log" || fail "VUROCVID not from beside the plug-in"
    decode cinepak_320x240.mov qtdemux vurocviddec || fail "QuickTime pipeline"
    decode video1_8bit_pc_320x240.avi avidemux vuromsvcdec || fail "Video 1 pipeline"
    decode rle8_161x121.avi avidemux vurorledec || fail "RLE8 pipeline"
    ;;
  png)
    gst-launch-1.0 -q filesrc location="$samples/cinepak_320x240.avi" ! avidemux ! vurocviddec \
      ! videoconvert ! pngenc ! multifilesink location="$tmp/f_%04d.png" || fail "PNG pipeline"
    n=$(ls "$tmp"/f_*.png | wc -l)
    [ "$n" -eq 30 ] || fail "$n PNG frames, expected 30"
    [ "$(head -c 8 "$tmp/f_0029.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "not a PNG"
    ;;
  play)
    for f in cinepak_320x240.avi video1_16bit_320x240.avi rle8_pc_320x240.avi; do
      gst-play-1.0 --no-interactive --videosink="fakesink sync=false" --audiosink=fakesink \
        "$samples/$f" >"$tmp/play" 2>&1 || { cat "$tmp/play" >&2; fail "gst-play-1.0 $f"; }
      if grep -qi 'error\|missing' "$tmp/play"; then cat "$tmp/play" >&2; fail "gst-play-1.0 $f"; fi
    done
    ;;
  module-path)
    mkdir "$tmp/empty"
    if decode cinepak_320x240.avi avidemux vurocviddec module-path="$tmp/empty" 2>"$tmp/err" >&2; then
      fail "decoded without a module"
    fi
    grep -q "Could not load the VUROCVID codec module" "$tmp/err" || { cat "$tmp/err" >&2; fail "message"; }
    grep -q "$tmp/empty/VUROCVID.so" "$tmp/err" || { cat "$tmp/err" >&2; fail "folder not named"; }
    # The property wins over where the plug-in is.
    decode cinepak_320x240.avi avidemux vurocviddec module-path="$build/modules" || fail "module-path"
    ;;
  install)
    cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install"
    for f in "$install_rel/libgstvuro.so" "$lib_rel/libdoscalls.so" "$module_rel/VUROCVID.so" \
             "$module_rel/VUROMSVC.so" "$module_rel/VURORLE.so"; do
      [ -f "$tmp/prefix/$f" ] || fail "not installed: $f"
    done
    # What GStreamer finds under the prefix loads its modules from the prefix, not the build.
    export GST_PLUGIN_PATH=$tmp/prefix/$install_rel
    GST_DEBUG=vurodec:5 GST_DEBUG_NO_COLOR=1 decode rle8_pc_320x240.avi avidemux vurorledec \
      2>"$tmp/log" || { cat "$tmp/log" >&2; fail "installed pipeline"; }
    grep -q "loaded VURORLE from $tmp/prefix/" "$tmp/log" || { grep vurodec "$tmp/log" >&2; fail "modules not from the prefix"; }
    gst-inspect-1.0 vurocviddec >"$tmp/inspect" || fail "gst-inspect-1.0 of the installed copy"
    grep -q "$tmp/prefix/$install_rel/libgstvuro.so" "$tmp/inspect" || fail "inspect: not the installed copy"
    ;;
  shadow)
    # A copy of the plug-in in GStreamer's system folder (an installed package) does not
    # shadow the one GST_PLUGIN_PATH names: the tests always test this build.
    cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install"
    system=$(pkg-config --variable=pluginsdir gstreamer-1.0)
    export GST_PLUGIN_SYSTEM_PATH=$tmp/prefix/$install_rel:$system
    gst-inspect-1.0 vurocviddec >"$tmp/inspect" || fail "gst-inspect-1.0 vurocviddec"
    grep -q "Filename .*$plugin_dir/libgstvuro.so" "$tmp/inspect" || { grep Filename "$tmp/inspect" >&2; fail "shadowed"; }
    GST_DEBUG=vurodec:5 GST_DEBUG_NO_COLOR=1 decode cinepak_320x240.avi avidemux vurocviddec \
      2>"$tmp/log" || { cat "$tmp/log" >&2; fail "cinepak pipeline"; }
    grep -q "loaded VUROCVID from $plugin_dir/" "$tmp/log" || fail "VUROCVID not from the build"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
