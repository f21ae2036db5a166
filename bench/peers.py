#!/usr/bin/env python3
"""Times picarello-convert against other picture tools and against floors, on the same
generated inputs and in one run, and prints a Markdown table of ratios.

    python3 bench/peers.py [--build DIR] [--runs N] [--jobs png,jpeg,batch,start,memory]

Peers: libvips (vips), ImageMagick, GraphicsMagick (gm) and Pillow, each where it can do the
job. Floors are the least a program can take for the same work: libpng decoding and encoding
on one thread (bench/floors/png_floor.c) and libpng decoding alone
(bench/floors/png_decode_floor.c), libjpeg-turbo's djpeg and cjpeg, and a C program that does
nothing. Every ratio is ours / theirs: below 1 we are faster (or smaller).
Times are medians (hyperfine's when it is there); peak memory is the maximum resident set.
The peers are installed here with apt-get when missing; only this benchmark needs them.

A first table holds the goals Picarello is held to, each as a ratio against its limit:
PNG -> PNG on 6000 x 4000 against the floor and against vips copy, and of a PNG Picarello
wrote against its floor; PNG -> JPEG at 10 % of a PNG another program wrote and of one
Picarello wrote, against libpng's decode of each, and at 50 % against libpng's decode and
cjpeg's encode of the result, and against the fastest peer; 60
pictures against
vips resize through xargs -P (one process per picture, as a shell batch runs it; ours is one
process for all 60); the small JPEG job against djpeg + cjpeg; the start against a C
program; and peak memory against the source's 24-bit bitmap.

`--jobs formats,formats-batch` (not in the default set) adds WebP, AVIF, JPEG XL and TIFF at
quality 80, from a 6000 x 4000 PNG and from 60 PNGs of 1500 x 1000 (ours one process, peers
through xargs -P), against the format's own tool (cwebp, avifenc, cjxl, tiffcp), vips and
ImageMagick, as ratios of time and of file size.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PEER_PACKAGES = {
    "vips": "libvips-tools",
    "convert-im6.q16": "imagemagick",
    "gm": "graphicsmagick",
    "hyperfine": "hyperfine",
    "djpeg": "libjpeg-turbo-progs",
    "/usr/bin/time": "time",
}

# The new formats' own tools, needed only by the formats rows.
FORMAT_PACKAGES = {
    "cwebp": "webp",
    "avifenc": "libavif-bin",
    "cjxl": "libjxl-tools",
    "tiffcp": "libtiff-tools",
}

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pillow_python():
    """A Python that has Pillow: this one, the first on the path, or Debian's own."""
    for py in (sys.executable, shutil.which("python3"), "/usr/bin/python3"):
        if py and subprocess.run([py, "-c", "import PIL.Image"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode == 0:
            return py
    return None


def install_peers(formats=False):
    wanted = dict(PEER_PACKAGES, **(FORMAT_PACKAGES if formats else {}))
    missing = [pkg for tool, pkg in wanted.items() if shutil.which(tool) is None]
    if pillow_python() is None:
        missing.append("python3-pil")
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=False, **quiet)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=False, **quiet)


def imagemagick():
    # The real ImageMagick 6 binary, not whatever "convert" comes first on the path.
    for name in ("magick", "convert-im6.q16", "convert-im6"):
        if shutil.which(name):
            return [name] if name != "magick" else ["magick", "convert"]
    return None


def cores():
    return len(os.sched_getaffinity(0))


def run(cmd, shell=False, cwd=None):
    subprocess.run(cmd, shell=shell, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def median_seconds(cmd, runs, shell=False, cwd=None, warmup=1):
    """Median wall time of cmd (a list, or a shell string with shell=True)."""
    text = cmd if shell else " ".join(quote(c) for c in cmd)
    if shutil.which("hyperfine"):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            hf = ["hyperfine", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                  "--export-json", out.name]
            if not shell:
                hf.append("-N")
            subprocess.run(hf + [text], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            return json.load(open(out.name))["results"][0]["median"]
    for _ in range(warmup):
        run(cmd, shell, cwd)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run(cmd, shell, cwd)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def peak_rss_kib(cmd, cwd=None):
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd, check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def quote(s):
    return s if all(c.isalnum() or c in "/._-=%:[]" for c in s) else "'" + s.replace("'", "'\\''") + "'"


PILLOW = r"""
import sys
from PIL import Image
job, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
im = Image.open(src)
im.load()
if job != "copy":
    scale, kernel = float(sys.argv[4]), {"bilinear": Image.BILINEAR, "box": Image.BOX}[job]
    im = im.resize((int(im.width * scale), int(im.height * scale)), kernel)
im.save(dst, quality=80) if dst.endswith(".jpg") else im.save(dst)
"""

PILLOW_BATCH = r"""
import os, sys
from multiprocessing import Pool
from PIL import Image
src, dst = sys.argv[1], sys.argv[2]
def one(name):
    im = Image.open(os.path.join(src, name))
    im = im.resize((im.width // 2, im.height // 2), Image.BILINEAR)
    im.save(os.path.join(dst, name[:-4] + ".png"))
with Pool(len(os.sched_getaffinity(0))) as pool:
    pool.map(one, sorted(os.listdir(src)))
"""


def make_inputs(tmp, im):
    """A photo-like picture: fractal plasma, softened, enlarged, with fine grain."""
    def photo(width, height, path, seed):
        run(im + ["-size", f"{width // 4}x{height // 4}", "-seed", str(seed), "plasma:fractal",
                  "-blur", "0x2", "-resize", f"{width}x{height}!", "-attenuate", "0.25",
                  "+noise", "Gaussian", "-depth", "8", "-type", "TrueColor", path])
    big_png = os.path.join(tmp, "big.png")
    photo(6000, 4000, big_png, 7)
    big_jpg = os.path.join(tmp, "big.jpg")
    run(im + [big_png, "-quality", "90", big_jpg])
    small_jpg = os.path.join(tmp, "small.jpg")
    photo(1500, 1000, os.path.join(tmp, "small.png"), 11)
    run(im + [os.path.join(tmp, "small.png"), "-quality", "90", small_jpg])
    half_ppm = os.path.join(tmp, "half.ppm")
    run(im + [small_jpg, "-resize", "50%", half_ppm])
    batch = os.path.join(tmp, "batch")
    os.mkdir(batch)
    for i in range(60):
        photo_i = os.path.join(batch, f"p{i:02}.jpg")
        shutil.copyfile(small_jpg, photo_i)
    return big_png, big_jpg, small_jpg, half_ppm, batch


def format_of_file(path):
    """The format a file's first bytes say it is, or None: a peer that cannot write a format
    may quietly write another (ImageMagick 6 writes PNG to a .jxl name)."""
    try:
        with open(path, "rb") as f:
            head = f.read(16)
    except OSError:
        return None
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "webp"
    if head[4:8] == b"ftyp" and head[8:12] in (b"avif", b"avis"):
        return "avif"
    if head[:2] == b"\xff\x0a" or head[:12] == b"\0\0\0\x0cJXL \r\n\x87\n":
        return "jxl"
    if head[:4] in (b"II*\0", b"MM\0*"):
        return "tiff"
    return None


def avifenc_quality(quality):
    """avifenc's arguments for our quality: -q where avifenc has it (libavif 1.0 on), else the
    quantizer libavif's quality scale maps it to, as our writer does."""
    help_text = subprocess.run(["avifenc", "--help"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True).stdout
    if "-q," in help_text or "--qcolor" in help_text:
        return ["-q", str(quality)]
    q = str(((100 - quality) * 63 + 50) // 100)
    return ["--min", q, "--max", q]


def ratio(ours, theirs):
    return "—" if theirs is None or ours is None else f"{ours / theirs:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", default="png,pngjpeg,jpeg,batch,start,memory",
                        help="which rows to measure, from png,pngjpeg,jpeg,batch,start,memory,"
                             "formats,formats-batch")
    args = parser.parse_args()
    jobs = set(args.jobs.split(","))
    install_peers(formats=bool(jobs & {"formats", "formats-batch"}))
    subprocess.run(["cmake", "--build", args.build, "--target", "picarello-convert",
                    "bench_png_floor", "bench_png_decode_floor", "bench_start_floor"],
                   check=True, stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(args.build, "bin")
    ours = os.path.join(bin_dir, "picarello-convert")
    png_floor = os.path.join(bin_dir, "bench_png_floor")
    png_decode_floor = os.path.join(bin_dir, "bench_png_decode_floor")
    start_floor = os.path.join(bin_dir, "bench_start_floor")
    im = imagemagick()
    n = cores()
    runs = args.runs
    tmp = tempfile.mkdtemp(prefix="picarello-peers-")
    try:
        big_png, big_jpg, small_jpg, half_ppm, batch = make_inputs(tmp, im)
        out = lambda name: os.path.join(tmp, name)
        rows = []
        peers = ["vips", "ImageMagick", "GraphicsMagick", "Pillow", "floor"]

        goals = []  # (goal, ours / reference, limit, how the limit reads)

        def goal(name, value, limit, strict=False):
            if value is not None:
                goals.append((name, value, limit, strict))

        def row(job, ours_cmd, theirs, floor_note="", **kw):
            ours_t = median_seconds(ours_cmd, **kw)
            cells = {}
            for peer, cmd in theirs.items():
                try:
                    cells[peer] = None if cmd is None else cmd() if callable(cmd) else median_seconds(cmd, **kw)
                except (subprocess.CalledProcessError, OSError):
                    cells[peer] = None  # this peer cannot do the job here
            rows.append((job, {p: ratio(ours_t, cells.get(p)) for p in peers}, floor_note))
            return ours_t, cells

        def over(ours_t, theirs_t):
            return None if ours_t is None or not theirs_t else ours_t / theirs_t

        big_runs = max(3, runs // 2)
        pil = pillow_python()
        with open(out("pillow.py"), "w") as f:
            f.write(PILLOW)
        with open(out("pillow_batch.py"), "w") as f:
            f.write(PILLOW_BATCH)
        py = [pil, out("pillow.py")]
        load_before = os.getloadavg()[0]
        ours_made = {}

        def ours_png():
            """The same pixels as Picarello writes them (its bands decode on every core)."""
            if not ours_made:
                ours_made["path"] = out("ours.png")
                run([ours, "-y", big_png, ours_made["path"]])
            return ours_made["path"]

        def png_copy(job, src, tag):
            """PNG -> PNG at the same size, ours against the peers' copies and the floor."""
            return row(job, [ours, "-y", src, out(f"{tag}.png")],
                       {"vips": ["vips", "copy", src, out(f"{tag}-vips.png")],
                        "ImageMagick": im + [src, out(f"{tag}-im.png")],
                        "GraphicsMagick": ["gm", "convert", src, out(f"{tag}-gm.png")],
                        "Pillow": py + ["copy", src, out(f"{tag}-pil.png")],
                        "floor": [png_floor, src, out(f"{tag}-floor.png")]},
                       "libpng decode + encode, 1 thread", runs=big_runs, warmup=0)

        if "png" in jobs:
            t, cells = png_copy("PNG → PNG, 6000 × 4000, same size", big_png, "a")
            goal(f"(a) PNG → PNG 6000 × 4000 / libpng decode + encode on 1 thread ({n} cores)",
                 over(t, cells["floor"]), 0.30)
            goal("(a) PNG → PNG 6000 × 4000 / `vips copy`", over(t, cells["vips"]), 1.0, strict=True)
            size = lambda p: os.path.getsize(out(p))
            rows.append(("PNG → PNG file size", {
                peer: ratio(size("a.png"), size(f"a-{suffix}.png"))
                for peer, suffix in (("vips", "vips"), ("ImageMagick", "im"),
                                     ("GraphicsMagick", "gm"), ("Pillow", "pil"), ("floor", "floor"))},
                "libpng's file"))
            t, cells = png_copy("PNG by Picarello → PNG, 6000 × 4000, same size", ours_png(), "g")
            goal(f"(g) PNG by Picarello → PNG 6000 × 4000 / libpng decode + encode on 1 thread ({n} cores)",
                 over(t, cells["floor"]), 0.12)

        if "pngjpeg" in jobs:
            # Decoding is nearly all of the work at 10 %; at 50 % the JPEG encoding of a
            # quarter of the pixels is a fair part too. The same pixels twice: as the PNG
            # another program wrote, and as the PNG Picarello writes.
            half_big_ppm = out("half-big.ppm")
            run(im + [big_png, "-resize", "50%", half_big_ppm])
            cjpeg_half = median_seconds(["cjpeg", "-quality", "80", "-outfile", os.devnull, half_big_ppm],
                                        runs=big_runs)
            for who, src, limit in (("another program", big_png, 0.45), ("Picarello", ours_png(), 0.15)):
                t, cells = row(f"PNG by {who} → JPEG at 10 %, 6000 × 4000",
                    [ours, "-y", "-p", "10", "-q", "80", src, out("d.jpg")],
                    {"vips": ["vips", "resize", src, out("d-vips.jpg") + "[Q=80]", "0.1"],
                     "ImageMagick": im + [src, "-resize", "10%", "-quality", "80", out("d-im.jpg")],
                     "GraphicsMagick": ["gm", "convert", src, "-resize", "10%", "-quality", "80",
                                        out("d-gm.jpg")],
                     "Pillow": py + ["bilinear", src, out("d-pil.jpg"), "0.1"],
                     "floor": [png_decode_floor, src]},
                    "libpng decode alone, 1 thread", runs=big_runs)
                goal(f"(e) PNG by {who} → JPEG at 10 %, 6000 × 4000 / libpng decode on 1 thread ({n} cores)",
                     over(t, cells["floor"]), limit)
                decode = cells["floor"]
                t, cells = row(f"PNG by {who} → JPEG at 50 %, 6000 × 4000",
                    [ours, "-y", "-p", "50", "-q", "80", src, out("f.jpg")],
                    {"vips": ["vips", "resize", src, out("f-vips.jpg") + "[Q=80]", "0.5"],
                     "ImageMagick": im + [src, "-resize", "50%", "-quality", "80", out("f-im.jpg")],
                     "GraphicsMagick": ["gm", "convert", src, "-resize", "50%", "-quality", "80",
                                        out("f-gm.jpg")],
                     "Pillow": py + ["bilinear", src, out("f-pil.jpg"), "0.5"],
                     "floor": lambda: decode + cjpeg_half},
                    "libpng decode alone + cjpeg of the 3000 × 2000 result, 1 thread", runs=big_runs)
                goal(f"(f) PNG by {who} → JPEG at 50 %, 6000 × 4000 / libpng decode + cjpeg on 1 thread ({n} cores)",
                     over(t, cells["floor"]), 0.6)
                fastest = min((v for p, v in cells.items() if p != "floor" and v), default=None)
                goal(f"(f) PNG by {who} → JPEG at 50 %, 6000 × 4000 / the fastest peer",
                     over(t, fastest), 1.0, strict=True)

        if "jpeg" in jobs:
            djpeg = median_seconds(["djpeg", "-outfile", os.devnull, small_jpg], runs=runs)
            cjpeg = median_seconds(["cjpeg", "-quality", "80", "-outfile", os.devnull, half_ppm], runs=runs)
            t, _ = row("JPEG → JPEG, 1500 × 1000 at 50 %, bilinear",
                [ours, "-y", "-p", "50", "-Q", "figures", "-q", "80", small_jpg, out("b.jpg")],
                {"vips": ["vips", "resize", small_jpg, out("b-vips.jpg") + "[Q=80]", "0.5",
                          "--kernel", "linear"],
                 "ImageMagick": im + [small_jpg, "-filter", "Triangle", "-resize", "50%",
                                      "-quality", "80", out("b-im.jpg")],
                 "GraphicsMagick": ["gm", "convert", small_jpg, "-filter", "Triangle", "-resize",
                                    "50%", "-quality", "80", out("b-gm.jpg")],
                 "Pillow": py + ["bilinear", small_jpg, out("b-pil.jpg"), "0.5"],
                 "floor": lambda: djpeg + cjpeg},
                "djpeg alone + cjpeg alone", runs=runs)
            goal("(c) JPEG → JPEG 1500 × 1000 at 50 %, bilinear / djpeg + cjpeg",
                 over(t, djpeg + cjpeg), 1.3)

        if "batch" in jobs:
            dest = out("c")
            os.mkdir(dest)
            xargs = f"printf '%s\\n' *.jpg | xargs -P {n} -I{{}} "
            t, cells = row(f"60 × JPEG 1500 × 1000 → PNG at 50 % ({n} cores)",
                f"{quote(ours)} -y -f png -p 50 -Q figures --output-dir {quote(dest)} *.jpg",
                {"vips": xargs + f"vips resize {{}} {quote(dest)}/{{}}.png 0.5 --kernel linear",
                 "ImageMagick": xargs + " ".join(im) + f" {{}} -filter Triangle -resize 50% {quote(dest)}/{{}}.png",
                 "GraphicsMagick": xargs + f"gm convert {{}} -filter Triangle -resize 50% {quote(dest)}/{{}}.png",
                 "Pillow": f"{quote(pil)} {quote(out('pillow_batch.py'))} . {quote(dest)}",
                 "floor": None},
                "peers through xargs -P, Pillow with a process pool", runs=max(3, runs // 2),
                shell=True, cwd=batch)
            goal(f"(b) 60 × JPEG 1500 × 1000 → PNG at 50 % / `vips resize` through `xargs -P {n}`",
                 over(t, cells["vips"]), 0.8)

        if "start" in jobs:
            t, cells = row("start: `--version`",
                [ours, "--version"],
                {"vips": ["vips", "--version"], "ImageMagick": im + ["-version"],
                 "GraphicsMagick": ["gm", "-version"],
                 "Pillow": [pil, "-c", "import PIL.Image"],
                 "floor": [start_floor]},
                "a C program that does nothing", runs=max(runs, 30), warmup=3)
            goal("(c) start: `--version` / a C program that does nothing", over(t, cells["floor"]), 2.0)

        if "memory" in jobs:
            # Peak memory: 6000 x 4000 JPEG, both kernels to JPEG at 50 %, and to PNG at 25 %.
            for label, ours_args, scale, kernel in (
                    ("peak memory: JPEG → JPEG 6000 × 4000 at 50 %, averaging", ["-Q", "photos", "-p", "50"], "0.5", "box"),
                    ("peak memory: JPEG → JPEG 6000 × 4000 at 50 %, bilinear", ["-Q", "figures", "-p", "50"], "0.5", "bilinear"),
                    ("peak memory: JPEG 6000 × 4000 → PNG at 25 %, averaging", ["-Q", "photos", "-p", "25"], "0.25", "box")):
                ext = ".png" if scale == "0.25" else ".jpg"
                q = [] if ext == ".png" else ["-quality", "80"]
                shrink = str(int(1 / float(scale)))
                im_filter = "Box" if kernel == "box" else "Triangle"
                ours_kib = peak_rss_kib([ours, "-y"] + ours_args + [big_jpg, out("m" + ext)])
                vips_cmd = (["vips", "shrink", big_jpg, out("m-vips" + ext), shrink, shrink] if kernel == "box"
                            else ["vips", "resize", big_jpg, out("m-vips" + ext), scale, "--kernel", "linear"])
                theirs = {
                    "vips": peak_rss_kib(vips_cmd),
                    "ImageMagick": peak_rss_kib(im + [big_jpg, "-filter", im_filter, "-resize",
                                                      f"{float(scale) * 100:g}%"] + q + [out("m-im" + ext)]),
                    "GraphicsMagick": peak_rss_kib(["gm", "convert", big_jpg, "-filter", im_filter, "-resize",
                                                    f"{float(scale) * 100:g}%"] + q + [out("m-gm" + ext)]),
                    "Pillow": peak_rss_kib(py + [kernel, big_jpg, out("m-pil" + ext), scale]),
                }
                rows.append((label, {p: ratio(ours_kib, theirs.get(p)) for p in peers},
                             f"ours {ours_kib // 1024} MiB"))
                bitmap_kib = 6000 * 4000 * 3 / 1024
                goal(f"(d) {label} / the source's 24-bit bitmap", ours_kib / bitmap_kib, 2.0)

        # The four newer formats at quality 80 against the format's own tool, vips and
        # ImageMagick, each from the same PNG (tiffcp reads TIFF only: an uncompressed one).
        format_peers = ["tool", "vips", "ImageMagick"]
        format_rows = []  # (job, {peer: (time ratio, size ratio)}, note)
        if jobs & {"formats", "formats-batch"}:
            avif_q = avifenc_quality(80)
            tiff_options = "[compression=deflate,predictor=horizontal]"
            # format: (our options, tool's name in the note, tool, vips suffix, ImageMagick options)
            formats = {
                "webp": (["-q", "80"], "`cwebp -mt -q 80`",
                         lambda src, dst: ["cwebp", "-mt", "-q", "80", src, "-o", dst],
                         "[Q=80]", ["-quality", "80"]),
                "avif": (["-q", "80"], f"`avifenc -j all -y 420 {' '.join(avif_q)}`",
                         lambda src, dst: ["avifenc", "-j", "all", "-y", "420"] + avif_q + [src, dst],
                         "[Q=80]", ["-quality", "80"]),
                "jxl": (["-q", "80"], "`cjxl -q 80`",
                        lambda src, dst: ["cjxl", src, dst, "-q", "80"],
                        "[Q=80]", ["-quality", "80"]),
                "tiff": ([], "`tiffcp -c zip:2` from an uncompressed TIFF",
                         lambda src, dst: ["tiffcp", "-c", "zip:2", src, dst],
                         tiff_options, ["-compress", "zip", "-define", "tiff:predictor=2"]),
            }
            ext = {"webp": ".webp", "avif": ".avif", "jxl": ".jxl", "tiff": ".tif"}
            label = {"webp": "WebP", "avif": "AVIF", "jxl": "JPEG XL", "tiff": "TIFF"}
            quality = {"webp": "q 80", "avif": "q 80", "jxl": "q 80", "tiff": "lossless"}

            def format_row(job, ours_cmd, theirs, sizes, note, **kw):
                """Times ours and each peer; sizes(peer) is the bytes a peer wrote in the
                right format, or None. A peer that fails or writes another format gets —."""
                ours_t = median_seconds(ours_cmd, **kw)
                ours_size = sizes("ours")
                cells = {}
                for peer, cmd in theirs.items():
                    try:
                        theirs_t = None if cmd is None else median_seconds(cmd, **kw)
                    except (subprocess.CalledProcessError, OSError):
                        theirs_t = None  # this peer cannot do the job here
                    theirs_size = sizes(peer) if theirs_t is not None else None
                    if theirs_size is None:
                        theirs_t = None
                    cells[peer] = (over(ours_t, theirs_t), over(ours_size, theirs_size))
                format_rows.append((job, cells, note))

            if "formats" in jobs:
                run(im + [big_png, "-compress", "none", out("big.tif")])
                for fmt, (ours_opts, tool_note, tool, vips_suffix, im_opts) in formats.items():
                    name = lambda peer: out(f"f-{peer}{ext[fmt]}")

                    def size_of(peer, fmt=fmt, name=name):
                        path = name(peer)
                        return os.path.getsize(path) if format_of_file(path) == fmt else None
                    format_row(f"PNG 6000 × 4000 → {label[fmt]}, {quality[fmt]}",
                        [ours, "-y", "-f", fmt] + ours_opts + [big_png, name("ours")],
                        {"tool": tool(out("big.tif") if fmt == "tiff" else big_png, name("tool")),
                         "vips": ["vips", "copy", big_png, name("vips") + vips_suffix],
                         "ImageMagick": im + [big_png] + im_opts + [name("ImageMagick")]},
                        size_of, tool_note, runs=big_runs, warmup=0)

            if "formats-batch" in jobs:
                pictures = out("fb")
                os.mkdir(pictures)
                small_png = os.path.join(tmp, "small.png")
                run(im + [small_png, "-compress", "none", out("small.tif")])
                for i in range(60):
                    shutil.copyfile(small_png, os.path.join(pictures, f"p{i:02}.png"))
                    shutil.copyfile(out("small.tif"), os.path.join(pictures, f"p{i:02}.tif"))
                xargs = lambda glob: f"printf '%s\\n' {glob} | xargs -P {n} -I{{}} "
                for fmt, (ours_opts, tool_note, tool, vips_suffix, im_opts) in formats.items():
                    dest = lambda peer: out(f"fb-{fmt}-{peer}")
                    for peer in ["ours"] + format_peers:
                        os.mkdir(dest(peer))

                    def sizes(peer, fmt=fmt, dest=dest):
                        files = [os.path.join(dest(peer), f) for f in os.listdir(dest(peer))]
                        if len(files) != 60 or any(format_of_file(f) != fmt for f in files):
                            return None
                        return sum(os.path.getsize(f) for f in files)
                    tool_glob = "*.tif" if fmt == "tiff" else "*.png"
                    tool_cmd = " ".join(quote(c) for c in tool("{}", dest("tool") + "/{}" + ext[fmt]))
                    format_row(f"60 × PNG 1500 × 1000 → {label[fmt]}, {quality[fmt]} ({n} cores)",
                        f"{quote(ours)} -y -f {fmt} {' '.join(ours_opts)} --output-dir {quote(dest('ours'))} *.png",
                        {"tool": xargs(tool_glob) + tool_cmd,
                         "vips": xargs("*.png") + f"vips copy {{}} {quote(dest('vips') + '/{}' + ext[fmt] + vips_suffix)}",
                         "ImageMagick": xargs("*.png") + " ".join(im) + " {} " + " ".join(im_opts)
                                        + f" {quote(dest('ImageMagick'))}/{{}}{ext[fmt]}"},
                        sizes, tool_note + "; peers through xargs -P", runs=max(3, runs // 2),
                        shell=True, cwd=pictures)

        load_after = os.getloadavg()[0]
        print(f"On {n} cores, load average {load_before:.1f} before and {load_after:.1f} after.\n")
        if goals:
            print("| goal | ours / reference | limit | met |")
            print("|---|---|---|---|")
            for name, value, limit, strict in sorted(goals, key=lambda g: g[0][:3]):
                met = value < limit if strict else value <= limit
                sign = "<" if strict else "≤"
                print(f"| {name} | {value:.2f} | {sign} {limit:.2f} | {'yes' if met else 'no'} |")
            print()
        if rows:
            print("Ratios ours / theirs (below 1: Picarello is faster or smaller).\n")
            print("| job | " + " | ".join(peers) + " | note |")
            print("|---|" + "---|" * (len(peers) + 1))
            for job, cells, note in rows:
                print(f"| {job} | " + " | ".join(cells[p] for p in peers) + f" | {note} |")
        if format_rows:
            print("\nThe newer formats at the same quality: ratios ours / theirs of time and of file "
                  "size; the goal is every time below 1 with every size at most 1.05.\n")
            print("| job | " + " | ".join(f"{p} time | {p} size" for p in format_peers)
                  + " | goal met | tool |")
            print("|---|" + "---|" * (2 * len(format_peers) + 2))
            for job, cells, note in format_rows:
                shown = [f"{v:.2f}" if v is not None else "—" for p in format_peers for v in cells[p]]
                measured = [c for c in cells.values() if c[0] is not None]
                met = bool(measured) and all(t < 1 and z <= 1.05 for t, z in measured)
                print(f"| {job} | " + " | ".join(shown) + f" | {'yes' if met else 'no'} | {note} |")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
