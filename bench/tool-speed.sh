#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process speed: qz-noise against other tools that read a picture, add
# noise (or only copy it) and write it again, side by side in one run, on a
# photo-like 6000 x 4000 picture in memory-backed files, for PPM, PNG, JPEG
# (quality 90, 4:2:0 for every tool), TIFF (Deflate with the horizontal
# predictor) and lossless WebP; PNG to PPM against igzip inflating the same
# image data; lossless WebP's efforts on a 6-megapixel crop; then a batch of
# 32 pictures of 6 megapixels. Prints ns per pixel (best of the runs, after a
# warm-up run), each time against the fastest other tool, output sizes and
# peak memory.
#
#   bench/tool-speed.sh [-n RUNS] [-f FORMATS] [QZ_NOISE...]
#
#   -n RUNS     timed runs of each case, the best of which is kept (default 5)
#   -f FORMATS  which cases, comma-separated: ppm,png,jpeg,tiff,webp,inflate,
#               batch (the default); effort: lossless WebP at every effort
#               (some minutes); and gigapixel: one run of a 32768 x 32768 PPM and PNG through
#               qz-noise alone, with its time and peak memory (it needs about
#               7 GB of memory-backed files, so it is only run when asked for)
#   QZ_NOISE    one or more qz-noise binaries, to compare builds in one run
#               (default build/tools/qz-noise/qz-noise, built if missing)
#
# Every tool runs at its own default number of threads. The runs of a case
# take turns, so a change in the machine's load falls on every tool alike.
# See docs/benchmarks.md for the figures and how to read them.
set -euo pipefail
export LC_ALL=C  # a point before the microseconds of $EPOCHREALTIME, and in the tables

usage() { echo "usage: bench/tool-speed.sh [-n RUNS] [-f ppm,png,jpeg,tiff,webp,inflate,effort,batch,gigapixel] [QZ_NOISE...]" >&2; exit 2; }
runs=5
formats=ppm,png,jpeg,tiff,webp,inflate,batch
while getopts n:f: opt; do
    case $opt in
        n) runs=$OPTARG ;;
        f) formats=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "tool-speed.sh: -n wants a count of runs, not '$runs'" >&2; exit 2; }
[[ ,$formats, =~ ^(,(ppm|png|jpeg|tiff|webp|inflate|effort|batch|gigapixel))+,$ ]] ||
    { echo "tool-speed.sh: -f wants some of ppm,png,jpeg,tiff,webp,inflate,effort,batch,gigapixel, not '$formats'" >&2; exit 2; }

# The binaries named, as absolute paths: the script works from the project's
# folder.
tools=()
for t in "$@"; do
    [[ $t == */* ]] || t=$(command -v "$t" || echo "$t")
    [ -f "$t" ] && [ -x "$t" ] || { echo "tool-speed.sh: $t is not a program" >&2; exit 2; }
    tools+=("$(cd "$(dirname "$t")" && pwd)/$(basename "$t")")
done

cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BENCH_PACKAGES[@]}"
if [ ${#tools[@]} -eq 0 ]; then
    tools=("$PWD/build/tools/qz-noise/qz-noise")
    if [ ! -x "${tools[0]}" ]; then
        need_packages "${NATIVE_PACKAGES[@]}"
        cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build build -j "$(jobs_count)" --target qz-noise >/dev/null
    fi
fi

# Memory-backed files, so that the disk's speed is no part of any figure. The
# other tools keep any temporary files there too.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
work=$(mktemp -d "$shm/qz-tool-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work" MAGICK_TEMPORARY_PATH="$work"
free_mb=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
[ "$free_mb" -ge 2500 ] || { echo "tool-speed.sh: $shm has ${free_mb} MB free, 2500 are needed" >&2; exit 1; }

im=convert-im6.q16
cores=$(jobs_count)
width=6000 height=4000
batch_count=32 batch_width=3000 batch_height=2000
batch_jobs=(1 2 4 8)

# --- the machine and the tools ---------------------------------------------
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
family=$(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo | head -1)
model=$(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo | head -1)
mhz=$(sed -n 's/^cpu MHz[[:space:]]*: //p' /proc/cpuinfo | head -1)
simd=$(grep -m1 -o -w 'avx512f\|avx2\|sse4_2' /proc/cpuinfo | sort -u | tr '\n' ' ' || true)
echo "machine: ${cpu:-unknown processor} (family ${family:-?}, model ${model:-?}, ${mhz%.*} MHz; ${simd% }),"\
     "$cores cores, $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo),"\
     "$(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!tools[@]}"; do
    echo "qz-noise #$((i + 1)): ${tools[$i]} ($("${tools[$i]}" --version 2>&1 | head -1))"
done
echo "peers: $($im -version | sed -n 's/^Version: \(ImageMagick [^ ]*\).*/\1/p')," \
     "$(gm version | head -1 | cut -d' ' -f1-2), $(vips --version), coreutils cp $(cp --version | head -1 | awk '{ print $NF }')"

# --- the pictures ---------------------------------------------------------
# A plasma fractal: smooth areas of many hues with a fine grain, about as
# hard to compress as a photograph; the seed makes it the same every run.
echo "making the pictures in $work ..."
mkdir -p "$work/in" "$work/batch"
$im -seed 20240601 -size ${width}x$height plasma:fractal -depth 8 "$work/in/picture.ppm"
$im "$work/in/picture.ppm" "$work/in/picture.png"
$im "$work/in/picture.ppm" -quality 90 -sampling-factor 2x2 "$work/in/picture.jpg"
vips copy "$work/in/picture.ppm" "$work/in/picture.tif[compression=deflate]"
if [[ ,$formats, == *,webp,* ]]; then vips copy "$work/in/picture.ppm" "$work/in/picture.webp[lossless]"; fi
if [[ ,$formats, == *,effort,* ]]; then
    $im "$work/in/picture.ppm" -crop "${batch_width}x$batch_height+0+0" +repage "$work/in/crop.ppm"
fi
echo "picture: ${width} x $height, PPM sha256 $(sha256sum "$work/in/picture.ppm" | cut -c1-16);" \
     "PNG $(stat -c %s "$work/in/picture.png") bytes, JPEG $(stat -c %s "$work/in/picture.jpg") bytes," \
     "TIFF $(stat -c %s "$work/in/picture.tif") bytes"
if [[ ,$formats, == *,batch,* ]]; then
    # Distinct crops of the big picture, each 6 megapixels, as PPM and JPEG.
    crop() {
        local k=$1 left=$(( ($1 * 97) % (width - batch_width) )) top=$(( ($1 * 61) % (height - batch_height) ))
        $im "$work/in/picture.ppm" -crop "${batch_width}x$batch_height+$left+$top" +repage \
            "$work/batch/p$k.ppm"
        $im "$work/batch/p$k.ppm" -quality 90 -sampling-factor 2x2 "$work/batch/p$k.jpg"
    }
    export -f crop
    export im work width height batch_width batch_height
    seq 0 $((batch_count - 1)) | xargs -n1 -P "$cores" bash -c 'crop "$0"'
fi

# --- measuring ------------------------------------------------------------
# A case is a list of commands that each write $out (a file or, for batches,
# a folder); label, command and output are kept side by side.
labels=() commands=() outputs=() peers=()
add() {  # add LABEL PEER(0|1) OUTPUT COMMAND...
    labels+=("$1"); peers+=("$2"); outputs+=("$3")
    shift 3
    commands+=("$(printf '%q ' "$@")")
}
clear_output() { rm -rf "$1"; case $1 in */) mkdir -p "$1" ;; esac; }
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

# measure TITLE PIXELS: a warm-up run of each command under /usr/bin/time
# (its peak memory and its output's size), then $runs timed runs, taking
# turns, and the table.
measure() {
    local title="$1" pixels="$2" n=${#labels[@]} i r k start end best=() all=() mem=() size=()
    for ((i = 0; i < n; i++)); do
        clear_output "${outputs[$i]}"
        if ! eval "/usr/bin/time -f %M -o $(printf %q "$work/mem") ${commands[$i]}" \
                >"$work/run.log" 2>&1; then
            echo "tool-speed.sh: ${labels[$i]} failed:" >&2; tail -5 "$work/run.log" >&2; exit 1
        fi
        mem[$i]=$(tail -1 "$work/mem")
        size[$i]=$(du -sb "${outputs[$i]}" | cut -f1)
        [ "${size[$i]}" -gt 0 ] || { echo "tool-speed.sh: ${labels[$i]} wrote nothing" >&2; exit 1; }
        best[$i]=0 all[$i]=""
    done
    # Builds compared must still give the same bytes, or the race is unfair.
    for ((i = 1; i < n; i++)); do
        if [ "${peers[$i]}" = 0 ] && [ "${peers[0]}" = 0 ] &&
                ! diff -rq "${outputs[0]}" "${outputs[$i]}" >/dev/null; then
            echo "tool-speed.sh: note: ${labels[$i]} wrote other bytes than ${labels[0]}" >&2
        fi
    done
    for ((r = 0; r < runs; r++)); do
        for ((k = 0; k < n; k++)); do
            i=$(( (k + r) % n ))  # each run starts with another tool
            clear_output "${outputs[$i]}"
            start=$(now_us)
            eval "${commands[$i]}" >/dev/null 2>&1 ||
                { echo "tool-speed.sh: ${labels[$i]} failed in a timed run" >&2; exit 1; }
            end=$(now_us)
            all[$i]+=" $((end - start))"
            if [ "${best[$i]}" -eq 0 ] || [ $((end - start)) -lt "${best[$i]}" ]; then
                best[$i]=$((end - start))
            fi
        done
    done
    echo
    # Times against the fastest of the others, sizes against the first of them.
    local fastest=0 reference=0 reference_label=""
    for ((i = 0; i < n; i++)); do
        [ "${peers[$i]}" = 1 ] || continue
        if [ "$fastest" -eq 0 ] || [ "${best[$i]}" -lt "$fastest" ]; then fastest=${best[$i]}; fi
        if [ "$reference" -eq 0 ]; then reference=${size[$i]} reference_label=${labels[$i]}; fi
    done
    echo "$title (best and median of $runs runs; x fastest: the best against the fastest other"\
         "tool's; x size: against $reference_label)"
    printf '  %-36s %8s %8s %8s %9s %11s %8s %9s\n' "" seconds ns/px median "x fastest" \
        "output MiB" "x size" "peak MiB"
    for ((i = 0; i < n; i++)); do
        local median
        median=$(printf '%s\n' ${all[$i]} | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
        awk -v label="${labels[$i]}" -v us="${best[$i]}" -v med="$median" -v px="$pixels" \
            -v fast="$fastest" -v size="${size[$i]}" -v ref="$reference" -v kb="${mem[$i]}" 'BEGIN {
            printf "  %-36s %8.3f %8.2f %8.2f %8.2fx %11.1f %7.3fx %9.0f\n", label, us / 1e6,
                   us * 1000 / px, med * 1000 / px, fast ? us / fast : 0, size / 1048576,
                   ref ? size / ref : 0, kb / 1024 }'
    done
    last_labels=("${labels[@]}") last_best=("${best[@]}")
    labels=() commands=() outputs=() peers=()
}

px=$((width * height))
in=$work/in/picture o=$work/out
for format in ppm png jpeg tiff webp; do
    [[ ,$formats, == *,$format,* ]] || continue
    ext=$format; [ "$format" = jpeg ] && ext=jpg; [ "$format" = tiff ] && ext=tif
    # Each tool's options for the same output: JPEG at 90 and 4:2:0, TIFF
    # as Deflate with the horizontal predictor, WebP lossless at the
    # default effort (libwebp's method 4, quality 75, for every tool).
    out_im=() out_vips="" qz=(--quality 90)
    case $format in
        jpeg) out_im=(-quality 90 -sampling-factor 2x2) out_vips="[Q=90,subsample_mode=on]" ;;
        tiff) out_im=(-compress zip -define tiff:predictor=2) out_vips="[compression=deflate]" ;;
        webp) out_vips="[lossless]" qz=() ;;
    esac
    for i in "${!tools[@]}"; do
        label="qz-noise"; [ ${#tools[@]} -gt 1 ] && label="qz-noise #$((i + 1))"
        add "$label" 0 "$o$i.$ext" "${tools[$i]}" -q ${qz[@]+"${qz[@]}"} "$in.$ext" "$o$i.$ext"
    done
    # Lossless WebP of 24 megapixels takes the other tools most of a
    # minute a run: vips alone stands for them.
    if [ "$format" != webp ]; then
        add "ImageMagick +noise Uniform" 1 "$o.im.$ext" $im "$in.$ext" +noise Uniform \
            ${out_im[@]+"${out_im[@]}"} "$o.im.$ext"
        add "GraphicsMagick Noise-Uniform" 1 "$o.gm.$ext" gm convert "$in.$ext" \
            -operator All Noise-Uniform 0.1 ${out_im[@]+"${out_im[@]}"} "$o.gm.$ext"
    fi
    add "vips copy (no noise)" 1 "$o.vips.$ext" vips copy "$in.$ext" "$o.vips.$ext$out_vips"
    [ "$format" = ppm ] && add "cp (no noise)" 1 "$o.cp.ppm" cp "$in.ppm" "$o.cp.ppm"
    measure "${format^^} in and out, ${width} x $height" "$px"
done

if [[ ,$formats, == *,inflate,* ]]; then
    # The PNG's image data as a gzip file: the same deflate stream, for
    # igzip to inflate as fast as it can, against the whole PNG to PPM run.
    python3 - "$work/in/picture.png" "$work/in/picture-idat.gz" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pos, stream = 8, b""
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    if kind == b"IDAT":
        stream += data[pos + 8:pos + 8 + length]
    pos += length + 12
raw = zlib.decompress(stream)
gz = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + stream[2:-4]
gz += struct.pack("<II", zlib.crc32(raw) & 0xFFFFFFFF, len(raw) & 0xFFFFFFFF)
open(sys.argv[2], "wb").write(gz)
PY
    for i in "${!tools[@]}"; do
        label="qz-noise"; [ ${#tools[@]} -gt 1 ] && label="qz-noise #$((i + 1))"
        add "$label PNG to PPM" 0 "$o$i-png.ppm" "${tools[$i]}" -q "$in.png" "$o$i-png.ppm"
    done
    add "vips copy PNG to PPM (no noise)" 1 "$o.vips-png.ppm" vips copy "$in.png" "$o.vips-png.ppm"
    add "igzip -d (its image data alone)" 1 "$o.igzip.raw" \
        bash -c 'igzip -d -c "$1" >"$2"' _ "$work/in/picture-idat.gz" "$o.igzip.raw"
    measure "PNG to PPM against inflating its image data, ${width} x $height" "$px"
fi

if [[ ,$formats, == *,effort,* ]]; then
    # Lossless WebP's efforts, one run each on a 6-megapixel crop: qz-noise's
    # 0 to 9 (libwebp's lossless presets), vips's 0 to 6 (libwebp's method
    # at quality 75). qz-noise 6 and vips 4 are the same settings.
    crop_px=$((batch_width * batch_height))
    echo
    echo "lossless WebP by effort, ${batch_width} x $batch_height (one run each)"
    printf '  %-28s %8s %8s %11s\n' "" seconds ns/px "output MiB"
    effort_row() {  # effort_row LABEL OUTPUT COMMAND...
        local label=$1 out=$2 start end
        shift 2
        rm -f "$out"
        start=$(now_us)
        "$@" >/dev/null 2>&1 || { echo "tool-speed.sh: $label failed" >&2; exit 1; }
        end=$(now_us)
        awk -v label="$label" -v us=$((end - start)) -v px="$crop_px" -v size="$(stat -c %s "$out")" \
            'BEGIN { printf "  %-28s %8.3f %8.2f %11.2f\n", label, us / 1e6, us * 1000 / px, size / 1048576 }'
    }
    for e in 0 1 2 3 4 5 6 7 8 9; do
        effort_row "qz-noise --effort $e" "$o-e$e.webp" "${tools[0]}" -q --effort "$e" \
            "$work/in/crop.ppm" "$o-e$e.webp"
    done
    for e in 0 1 2 3 4 5 6; do
        effort_row "vips copy effort=$e" "$o-v$e.webp" vips copy "$work/in/crop.ppm" \
            "$o-v$e.webp[lossless,effort=$e]"
    done
fi

if [[ ,$formats, == *,batch,* ]]; then
    for format in ppm jpeg; do
        ext=$format; [ "$format" = jpeg ] && ext=jpg
        files=("$work"/batch/p*.$ext)
        printf '%s\0' "${files[@]}" >"$work/batch-$ext.list"
        for i in "${!tools[@]}"; do
            label="qz-noise"; [ ${#tools[@]} -gt 1 ] && label="qz-noise #$((i + 1))"
            add "$label -o DIR (one process)" 0 "$o$i-$ext-one/" \
                "${tools[$i]}" -q -o "$o$i-$ext-one" "${files[@]}"
            # How a batch scales with its threads, against one thread.
            for j in "${batch_jobs[@]}"; do
                add "$label -j $j -o DIR" 0 "$o$i-$ext-j$j/" \
                    "${tools[$i]}" -q -j "$j" -o "$o$i-$ext-j$j" "${files[@]}"
            done
            add "xargs -P$cores $label (one per file)" 1 "$o$i-$ext-xargs/" \
                xargs -0 -a "$work/batch-$ext.list" -n1 -P "$cores" \
                "${tools[$i]}" -q -o "$o$i-$ext-xargs"
        done
        if [ "$format" = ppm ]; then
            # What the machine itself gives when the files only move: the
            # same batch copied one file at a time and eight at once.
            add "cp (no noise), one at a time" 1 "$o-cp-1/" \
                xargs -0 -a "$work/batch-$ext.list" -P 1 cp -t "$o-cp-1"
            add "cp (no noise), 8 at once" 1 "$o-cp-8/" \
                xargs -0 -a "$work/batch-$ext.list" -n 4 -P 8 cp -t "$o-cp-8"
        fi
        measure "batch of $batch_count ${format^^} files of ${batch_width} x $batch_height" \
            $((batch_count * batch_width * batch_height))
        cp_one=0 cp_eight=0
        for k in "${!last_labels[@]}"; do
            case ${last_labels[$k]} in
                "cp (no noise), one at a time") cp_one=${last_best[$k]} ;;
                "cp (no noise), 8 at once") cp_eight=${last_best[$k]} ;;
            esac
        done
        if [ "$cp_one" -gt 0 ] && [ "$cp_eight" -gt 0 ]; then
            awk -v one="$cp_one" -v t="$cp_eight" \
                'BEGIN { printf "  %-36s %5.2fx as fast as one at a time, %4.2f per process\n", "cp, 8 at once", one / t, one / t / 8 }'
        fi
        # Speed-up of each -j N over the same binary's -j 1, and per thread.
        for k in "${!last_labels[@]}"; do
            [[ ${last_labels[$k]} =~ ^(.*)\ -j\ ([0-9]+)\ -o ]] || continue
            prefix=${BASH_REMATCH[1]} n=${BASH_REMATCH[2]} one=0
            for m in "${!last_labels[@]}"; do
                [ "${last_labels[$m]}" = "$prefix -j 1 -o DIR" ] && one=${last_best[$m]}
            done
            [ "$one" -gt 0 ] || continue
            awk -v label="${last_labels[$k]}" -v one="$one" -v t="${last_best[$k]}" -v n="$n" \
                'BEGIN { printf "  %-36s %5.2fx as fast as -j 1, %4.2f per thread\n", label, one / t, one / t / n }'
        done
    done
fi
if [[ ,$formats, == *,gigapixel,* ]]; then
    # Black pictures of 32768 x 32768 (1.07 gigapixels, 3.2 GB of samples):
    # the PPM a hole in its file, the PNG from vips, which makes it in
    # strips. The outputs are noise, so the PNG's is about as large.
    side=32768
    ppm=$work/giga.ppm
    header="P6
$side $side
255
"
    printf '%s' "$header" >"$ppm"
    truncate -s $(( ${#header} + side * side * 3 )) "$ppm"
    vips black "$work/giga.png" "$side" "$side" --bands 3
    echo
    echo "== one gigapixel ($side x $side), one run each =="
    for ext in ppm png; do
        for i in "${!tools[@]}"; do
            rm -f "$work/giga-out.$ext"
            start=$(now_us)
            /usr/bin/time -f %M -o "$work/mem" "${tools[$i]}" -q --max-pixels $((side * side)) "$work/giga.$ext" "$work/giga-out.$ext"
            end=$(now_us)
            awk -v t=$(( end - start )) -v kb="$(tail -1 "$work/mem")" -v ext="${ext^^}" -v n=$((i + 1)) \
                'BEGIN { printf "  qz-noise #%d %s in and out: %7.2f s, peak memory %5.1f MiB\n", n, ext, t / 1e6, kb / 1024 }'
            rm -f "$work/giga-out.$ext"
        done
    done
fi

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
