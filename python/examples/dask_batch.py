#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Noise a folder of pictures on a Dask cluster, each file on whichever worker
takes it, with the pixels ``qz-noise -o DIR`` gives the same files.

    dask_batch.py [--workers N | --scheduler ADDRESS] [--strength N]
                  [--mode standard|brightness] [--seed N] [--continue-sequence]
                  [-v] -o DIR INPUT...

Without --scheduler it starts a LocalCluster of N worker processes (default
4) listening on 127.0.0.1 only, and shuts it down at the end; with it, the
same work goes to a running cluster's scheduler, whose workers must have the
qznoise package and Pillow and must see INPUT and DIR at the same paths.

Each output is DIR/<the input's name>, written in the format its extension
names (PNG, PPM, BMP, TIFF, lossless WebP; lossy formats give the codec's
pixels, not the filter's), to a temporary name beside it and renamed into
place when complete. As the tool does, a picture is turned upright as its
Exif orientation says, gray and palette pictures become colour, and alpha
keeps its values.

Every file starts from --seed (default 1). With --continue-sequence each
file continues the random sequence where the file before it in the list
left it: file k starts from the seed jumped by the random numbers of files 0
to k-1 (width x height x qznoise.draws_per_pixel(mode) each; a file that
cannot be read takes none). The workers first read each file's size from its
header, then noise the files in any order and on any worker: the bytes are
those of the tool's run over the files one after another.

Exit status 0 when every file was written, 1 when one could not be read or
written (each named on standard error), 2 for wrong arguments.
"""
import argparse
import os
import sys
import tempfile

import qznoise


# The extensions qz-noise writes, with Pillow's name for each format.
OUTPUT_FORMATS = {".bmp": "BMP", ".dib": "BMP", ".ppm": "PPM", ".pnm": "PPM", ".png": "PNG",
                  ".jpg": "JPEG", ".jpeg": "JPEG", ".jpe": "JPEG", ".tif": "TIFF",
                  ".tiff": "TIFF", ".webp": "WEBP"}


def output_format(output):
    return OUTPUT_FORMATS.get(os.path.splitext(output)[1].lower())


def picture_pixels(path):
    """The file's width x height from its header, or None when it cannot be
    read as a picture."""
    from PIL import Image
    try:
        with Image.open(path) as image:
            return image.size[0] * image.size[1]
    except (OSError, ValueError, Image.DecompressionBombError):
        return None


def noise_file(path, output, strength, mode, state):
    """Noise one file into output from state; returns (path, worker, error)."""
    from PIL import Image, ImageOps
    from distributed import get_worker

    try:
        worker = get_worker().address
    except ValueError:  # run outside a worker
        worker = "local"
    try:
        with Image.open(path) as image:
            upright = ImageOps.exif_transpose(image)
            noisy = qznoise.Generator(state).apply_image(upright, strength, mode)
    except (OSError, ValueError, Image.DecompressionBombError) as error:
        return path, worker, f"cannot be read: {error}"
    kind = output_format(output)
    if kind in ("PPM", "JPEG") and noisy.mode == "RGBA":
        noisy = noisy.convert("RGB")  # as the tool writes these: colour alone
    options = {"lossless": True} if kind == "WEBP" else {}
    for key in ("icc_profile", "dpi"):
        if key in noisy.info:
            options[key] = noisy.info[key]
    folder = os.path.dirname(output) or "."
    handle, temporary = tempfile.mkstemp(prefix=".dask-batch-", dir=folder)
    try:
        # A new file's permissions, not a temporary file's 0600.
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(handle, 0o666 & ~mask)
        with os.fdopen(handle, "wb") as file:
            noisy.save(file, format=kind, **options)
        os.replace(temporary, output)
    except (OSError, ValueError) as error:
        os.unlink(temporary)
        return path, worker, f"cannot be written to {output}: {error}"
    return path, worker, None


def starting_states(client, paths, seed, mode, continue_sequence):
    """The state each file starts from: the seed, or with continue_sequence
    the seed jumped by the draws of the files before it."""
    if not continue_sequence:
        return [seed] * len(paths)
    sizes = client.gather(client.map(picture_pixels, paths, pure=False))
    states, generator = [], qznoise.Generator(seed)
    per_pixel = qznoise.draws_per_pixel(mode)
    for pixels in sizes:
        states.append(generator.state)
        generator.jump((pixels or 0) * per_pixel)
    return states


def run(client, args, outputs):
    from distributed import as_completed

    if args.verbose:
        workers = client.scheduler_info()["workers"]
        print(f"scheduler {client.scheduler.address}, workers {' '.join(sorted(workers))}",
              file=sys.stderr)

    # As the tool does, a file whose output format is unknown is not read:
    # it takes no random numbers from the sequence.
    failed = 0
    runs = []
    for path, output in zip(args.inputs, outputs):
        if output_format(output) is None:
            failed += 1
            print(f"dask_batch.py: {path}: cannot tell the output format from the name (use "
                  f"{', '.join(OUTPUT_FORMATS)})", file=sys.stderr)
        else:
            runs.append((path, output))
    inputs = [path for path, _ in runs]
    states = starting_states(client, inputs, args.seed, args.mode, args.continue_sequence)
    futures = client.map(noise_file, inputs, [output for _, output in runs],
                         [args.strength] * len(runs), [args.mode] * len(runs), states, pure=False)
    for future in as_completed(futures):
        path, worker, error = future.result()
        if error is not None:
            failed += 1
            print(f"dask_batch.py: {path}: {error}", file=sys.stderr)
        elif args.verbose:
            print(f"{path}: done on {worker}", file=sys.stderr)
    return 1 if failed else 0


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Noise pictures on a Dask cluster, with the pixels of qz-noise -o DIR.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT")
    parser.add_argument("-o", dest="output_dir", required=True, metavar="DIR",
                        help="folder for the outputs, each under its input's name")
    parser.add_argument("--strength", type=int, default=50, choices=range(1, 101), metavar="1..100")
    parser.add_argument("--mode", default="standard", choices=qznoise.MODES)
    parser.add_argument("--seed", type=int, default=1, metavar="0..4294967295")
    parser.add_argument("--continue-sequence", action="store_true",
                        help="each file continues the random sequence where the one before left it")
    parser.add_argument("--workers", type=int, default=4, metavar="N",
                        help="worker processes of the local cluster (default 4)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running cluster's scheduler, such as tcp://10.0.0.5:8786")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="one line per file: which worker did it")
    args = parser.parse_args(argv)
    if not 0 <= args.seed <= 0xFFFFFFFF:
        parser.error(f"--seed takes a whole number from 0 to 4294967295, not {args.seed}")
    if args.workers < 1:
        parser.error(f"--workers takes a number of at least 1, not {args.workers}")
    if not os.path.isdir(args.output_dir):
        parser.error(f"{args.output_dir} is no folder")
    outputs, seen = [], set()
    for path in args.inputs:
        name = os.path.basename(path)
        if name in seen:
            parser.error(f"two inputs would both be written to {os.path.join(args.output_dir, name)}")
        seen.add(name)
        outputs.append(os.path.join(args.output_dir, name))
    return args, outputs


def main(argv=None):
    args, outputs = parse_arguments(sys.argv[1:] if argv is None else argv)
    from distributed import Client, LocalCluster

    # Make the outputs absolute and the inputs too: the workers' working
    # folders need not be this one.
    args.inputs = [os.path.abspath(p) for p in args.inputs]
    outputs = [os.path.abspath(p) for p in outputs]
    if args.scheduler:
        with Client(args.scheduler) as client:
            return run(client, args, outputs)
    # Loopback only, and no dashboard: nothing is reachable from elsewhere.
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", scheduler_port=0, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(args.workers)
        return run(client, args, outputs)


if __name__ == "__main__":
    sys.exit(main())
