# /// script
# requires-python = "==3.11.*"
# dependencies = [
#   "torch==2.5.1",
#   "torchvision==0.20.1",
#   "timm==0.9.6",
#   "transformers==4.46.3",
#   "sentencepiece",
#   "protobuf",
#   "safetensors",
#   "flash-attn @ https://github.com/Dao-AILab/flash-attention/releases/download/v2.7.4.post1/flash_attn-2.7.4.post1+cu12torch2.5cxx11abiFALSE-cp311-cp311-linux_x86_64.whl",
#   "einops",
#   "numpy<2",
#   "pillow",
#   "imageio",
#   "tqdm",
#   "pytz",
# ]
# ///
"""The image sidecar: fetches a model's pinned weights, or serves pictures
from them without a network, speaking one JSON object a line.

    sidecar.py fetch --manifest weights.json --weights DIR [--code DIR]
    sidecar.py serve --manifest weights.json --weights DIR [--code DIR]
                     [--stub] [--allow-network] [--net-probe HOST:PORT]
                     [--t5-device cuda|cpu]

Requests come on standard input; events go to the protocol pipe, which is
standard output as it was at start. Standard output itself is pointed at
standard error, so whatever a library prints never lands between two
protocol lines.
"""

import argparse
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zlib

BLOCK = 4 << 20
HOST_WAIT = 60
PROGRESS_EVERY = 1.0
PROBE_WAIT = 1.5
MESSAGE_CUT = 500
HUB = "https://huggingface.co/"
DEFAULT_PROBE = "1.1.1.1:443"

_proto = None


def emit(**event):
    """Writes one protocol line and flushes it at once."""
    _proto.write(json.dumps(event, ensure_ascii=False) + "\n")
    _proto.flush()


class Refusal(Exception):
    """A refusal outside the request loop: an error event, exit status 3."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind
        self.message = message


class AskError(Exception):
    """A request the model cannot answer; the process goes on."""


def failure_text(exc):
    return (type(exc).__name__ + ": " + str(exc))[:MESSAGE_CUT]


# ---- the manifest and the weights ----

def load_manifest(path):
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    for entry in manifest.get("files", []):
        rel = entry["path"]
        parts = rel.replace("\\", "/").split("/")
        if os.path.isabs(rel) or rel.startswith("\\") or ".." in parts:
            raise Refusal("weights_refused", "the manifest names a path outside the weights folder: " + rel)
        digest = entry.get("sha256", "")
        if not isinstance(digest, str) or len(digest) != 64:
            raise Refusal("weights_refused", rel + ": the pinned hash is not a sha256")
    return manifest


def feed(h, source, count=None, out=None):
    """Reads source (a file, or a host's answer) to its end, block by block,
    into the hash h (and the file out, when given), telling count each
    block's size; returns how many bytes it read."""
    total = 0
    while True:
        block = source.read(BLOCK)
        if not block:
            return total
        if out:
            out.write(block)
        h.update(block)
        total += len(block)
        if count:
            count(len(block))


def hash_file(path, count=None):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        feed(h, f, count)
    return h.hexdigest()


class Progress:
    def __init__(self, total):
        self.total = total
        self.done = 0
        self.last = 0.0

    def add(self, n):
        self.done += n
        now = time.monotonic()
        if now - self.last > PROGRESS_EVERY:
            self.last = now
            emit(event="progress", doneBytes=self.done, totalBytes=self.total)


def fetch(manifest, weights, code):
    files = manifest.get("files", [])
    progress = Progress(sum(int(e["bytes"]) for e in files))
    for entry in files:
        rel, size, pinned = entry["path"], int(entry["bytes"]), entry["sha256"]
        final = os.path.join(weights, rel)
        os.makedirs(os.path.dirname(final) or weights, exist_ok=True)
        if os.path.isfile(final) and os.path.getsize(final) == size:
            if hash_file(final) == pinned:
                progress.add(size)
                continue
        source = manifest["sources"][entry["source"]]
        url = source["base"] + entry["name"]
        if not url.startswith(HUB):
            raise Refusal("weights_refused", rel + ": the source is not the pinned host")
        part = final + ".part"
        if os.path.exists(part) and os.path.getsize(part) > size:
            os.remove(part)
        h = hashlib.sha256()
        have = 0
        if os.path.exists(part):
            with open(part, "rb") as f:
                have = feed(h, f, progress.add)
        if have < size:
            request = urllib.request.Request(url, headers={"Range": "bytes=%d-" % have, "User-Agent": "image-sidecar"})
            with urllib.request.urlopen(request, timeout=HOST_WAIT) as answer:
                if have > 0 and answer.status != 206:
                    raise Refusal("failed", rel + ": the host does not resume a download")
                with open(part, "ab" if have > 0 else "wb") as out:
                    have += feed(h, answer, progress.add, out)
        found = h.hexdigest()
        if have != size or found != pinned:
            os.remove(part)
            raise Refusal("weights_refused", rel + ": the download has sha256 " + found + ", the pinned one is " + pinned)
        os.replace(part, final)
    if manifest.get("code"):
        fetch_code(manifest["code"], code)
    emit(event="progress", doneBytes=progress.total, totalBytes=progress.total)
    emit(event="done")


def git(code, *args, capture=False):
    run = subprocess.run(["git", "-C", code, *args], stdout=subprocess.PIPE if capture else sys.stderr,
                         stderr=sys.stderr, check=False, text=True)
    if run.returncode != 0:
        raise RuntimeError("git " + " ".join(args) + " failed with status %d" % run.returncode)
    return (run.stdout or "").strip() if capture else ""


def fetch_code(spec, code):
    if not os.path.isdir(os.path.join(code, ".git")):
        os.makedirs(code, exist_ok=True)
        git(code, "init", "-q")
        git(code, "remote", "add", "origin", spec["repo"])
    try:
        if git(code, "rev-parse", "HEAD", capture=True) == spec["commit"] and \
                git(code, "status", "--porcelain", capture=True) == "":
            return
    except RuntimeError:
        pass
    git(code, "fetch", "-q", "--depth", "1", "origin", spec["commit"])
    git(code, "checkout", "-q", "--force", spec["commit"])
    git(code, "clean", "-q", "-fdx")


def check_code(spec, code):
    try:
        if not os.path.isdir(os.path.join(code, ".git")):
            raise RuntimeError("no repository")
        head = git(code, "rev-parse", "HEAD", capture=True)
        changes = git(code, "status", "--porcelain", capture=True)
    except (RuntimeError, OSError):
        raise Refusal("weights_missing", "the code of the model is not downloaded")
    if head != spec["commit"] or changes:
        raise Refusal("weights_refused", "the code of the model is not the pinned commit")


def verify(manifest, weights):
    files = manifest.get("files", [])
    for entry in files:
        rel, size = entry["path"], int(entry["bytes"])
        path = os.path.join(weights, rel)
        if not os.path.isfile(path):
            raise Refusal("weights_missing", rel + " is not downloaded")
        found = os.path.getsize(path)
        if found != size:
            raise Refusal("weights_refused", rel + ": %d bytes, the pinned size is %d" % (found, size))
    for entry in files:
        rel, pinned = entry["path"], entry["sha256"]
        found = hash_file(os.path.join(weights, rel))
        if found != pinned:
            raise Refusal("weights_refused", rel + ": sha256 " + found + " is not the pinned " + pinned)


# ---- painters ----

def seed_of(req):
    """The seed the request names, or a fresh one when it names none."""
    seed = req.get("seed")
    return int.from_bytes(os.urandom(4), "big") if seed is None else seed


def png_rgb(width, height, rows):
    """An 8-bit RGB PNG of `rows` (bytes, each width*3 long)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def size_rule(spec, width, height):
    multiple, least, most = int(spec["sideMultiple"]), int(spec["minSide"]), int(spec["maxPixels"])
    if width % multiple or height % multiple or min(width, height) < least or width * height > most:
        raise AskError("this model does not make %dx%d; a side is a multiple of %d, at least %d, and the picture at "
                       "most %d pixels" % (width, height, multiple, least, most))


class StubPainter:
    model = "stub"
    steps = 13

    def device(self):
        return {}

    def paint(self, req, step):
        width, height = int(req["width"]), int(req["height"])
        if not req.get("anySize") and (width, height) != (1024, 1024):
            raise AskError("this model makes 1024x1024 only")
        seed = seed_of(req)
        for n in range(1, self.steps + 1):
            step(n, self.steps)
        text = "%s|%s|%d" % (req["prompt"], req.get("negativePrompt") or "", seed)
        rgb = hashlib.sha256(text.encode("utf-8")).digest()[:3]
        row = rgb * width
        return png_rgb(width, height, [row] * height), seed, width, height


def free_memory():
    import gc
    gc.collect()
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


class DiffusersPainter:
    def __init__(self, manifest, weights):
        import torch
        if not torch.cuda.is_available():
            raise Refusal("no_gpu", "CUDA is not available to this process")
        import diffusers
        self.torch = torch
        self.spec = manifest["diffusers"]
        self.model = manifest["model"]
        self.steps = int(self.spec["steps"])
        folder = os.path.join(weights, self.spec["folder"])
        pipeline = getattr(diffusers, self.spec["pipeline"])
        total_mb = torch.cuda.get_device_properties(0).total_memory // (1 << 20)
        if total_mb < int(self.spec["wholeOnCardMb"]):
            pipe = pipeline.from_pretrained(folder, torch_dtype=torch.bfloat16, local_files_only=True,
                                            use_safetensors=True)
            for part in ("transformer", "text_encoder"):
                module = getattr(pipe, part, None)
                if module is not None and hasattr(module, "enable_layerwise_casting"):
                    module.enable_layerwise_casting(storage_dtype=torch.float8_e4m3fn, compute_dtype=torch.bfloat16)
            pipe.enable_model_cpu_offload()
            if hasattr(pipe, "vae") and hasattr(pipe.vae, "enable_tiling"):
                pipe.vae.enable_tiling()
        else:
            pipe = pipeline.from_pretrained(folder, torch_dtype=torch.bfloat16, local_files_only=True,
                                            use_safetensors=True).to("cuda")
        self.pipe = pipe
        free_memory()

    def device(self):
        torch = self.torch
        props = torch.cuda.get_device_properties(0)
        return {"gpu": props.name, "vramMb": props.total_memory // (1 << 20),
                "peakMb": torch.cuda.max_memory_allocated() // (1 << 20)}

    def paint(self, req, step):
        torch = self.torch
        width, height = int(req["width"]), int(req["height"])
        size_rule(self.spec, width, height)
        seed = seed_of(req)
        torch.cuda.reset_peak_memory_stats()
        steps = self.steps

        def on_step(pipe, index, timestep, kwargs):
            step(min(index + 1, steps), steps)
            return kwargs

        image = self.pipe(prompt=req["prompt"], width=width, height=height, num_inference_steps=steps,
                          guidance_scale=float(self.spec["guidance"]),
                          generator=torch.Generator("cpu").manual_seed(seed),
                          callback_on_step_end=on_step).images[0]
        free_memory()
        return encode_png(image), seed, image.width, image.height


def encode_png(image):
    import io
    buf = io.BytesIO()
    image.convert("RGB").save(buf, format="PNG")
    return buf.getvalue()


class MLXPainter:
    def __init__(self, manifest, weights):
        from mflux.models.z_image import ZImage
        from mflux.config.model_config import ModelConfig
        import mlx.core as mx
        self.mx = mx
        self.spec = manifest["mflux"]
        self.model = manifest["model"]
        self.steps = int(self.spec["steps"])
        self.painter = ZImage(model_config=ModelConfig.z_image_turbo(), quantize=int(self.spec["bits"]),
                              local_path=os.path.join(weights, self.spec["folder"]))
        self.step = None
        painter = self

        class Steps:
            def call_in_loop(self, t, **kwargs):
                if painter.step:
                    painter.step(min(t + 1, painter.steps), painter.steps)

        self.painter.callbacks.register(Steps())

    def device(self):
        name = "Apple Silicon"
        try:
            name = subprocess.run(["sysctl", "-n", "machdep.cpu.brand_string"], capture_output=True, text=True,
                                  check=False).stdout.strip() or name
        except OSError:
            pass
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1 << 20)
        return {"gpu": name, "vramMb": mem, "peakMb": self.mx.get_peak_memory() // (1 << 20)}

    def paint(self, req, step):
        width, height = int(req["width"]), int(req["height"])
        size_rule(self.spec, width, height)
        seed = seed_of(req)
        self.mx.reset_peak_memory()
        self.step = step
        try:
            from mflux.config.config import Config
            made = self.painter.generate_image(seed=seed, prompt=req["prompt"],
                                               config=Config(num_inference_steps=self.steps, width=width,
                                                             height=height))
        finally:
            self.step = None
            self.mx.clear_cache()
        image = made.image
        return encode_png(image), seed, image.width, image.height


class InfinityPainter:
    def __init__(self, manifest, weights, code, t5_device):
        import torch
        if not torch.cuda.is_available():
            raise Refusal("no_gpu", "CUDA is not available to this process")
        sys.path.insert(0, code)
        # A person's machine has neither the C compiler nor triton that the
        # model code's compile wrapper needs.
        torch.compile = lambda fn=None, *a, **k: fn if fn is not None else (lambda f: f)
        from infinity.models.bsq_vae.vae import vae_model
        from infinity.models.infinity import Infinity
        from infinity.utils.dynamic_resolution import dynamic_resolution_h_w, h_div_w_templates
        from transformers import AutoTokenizer, T5EncoderModel
        self.torch = torch
        self.model = manifest["model"]
        self.templates = h_div_w_templates
        self.table = dynamic_resolution_h_w
        card = torch.device("cuda")
        vae = vae_model(os.path.join(weights, "infinity/infinity_vae_d32reg.pth"), "dynamic", 32, 2 ** 32, 16,
                        encoder_ch_mult=[1, 2, 4, 4, 4], decoder_ch_mult=[1, 2, 4, 4, 4], test_mode=True)
        self.vae = vae.to(card)
        net = Infinity(vae_local=self.vae, text_channels=2048, text_maxlen=512, shared_aln=True,
                       checkpointing="full-block", customized_flash_attn=False, fused_norm=True, pad_to_multiplier=128,
                       use_flex_attn=False, add_lvl_embeding_only_first_block=1, use_bit_label=1, rope2d_each_sa_layer=1,
                       rope2d_normalized_by_hw=2, pn="1M", apply_spatial_patchify=0, inference_mode=True,
                       train_h_div_w_list=[1.0], depth=32, embed_dim=2048, num_heads=16, drop_path_rate=0.1,
                       mlp_ratio=4, block_chunks=8)
        for block in net.unregistered_blocks:
            block.to(torch.bfloat16)
        net.eval()
        net.requires_grad_(False)
        state = torch.load(os.path.join(weights, "infinity/infinity_2b_reg.pth"), map_location="cpu",
                           weights_only=True, mmap=True)
        net.load_state_dict(state)
        del state
        self.net = net.to(card)
        self.net.rng = torch.Generator(device=card)
        t5 = os.path.join(weights, "flan-t5-xl")
        self.tokenizer = AutoTokenizer.from_pretrained(t5, local_files_only=True, legacy=True, model_max_length=512)
        on_card = t5_device == "cuda"
        self.encoder = T5EncoderModel.from_pretrained(t5, local_files_only=True,
                                                      torch_dtype=torch.float16 if on_card else torch.float32)
        self.encoder = self.encoder.to("cuda" if on_card else "cpu").eval().requires_grad_(False)
        self.t5_device = "cuda" if on_card else "cpu"
        self.scales = None

    def device(self):
        torch = self.torch
        props = torch.cuda.get_device_properties(0)
        return {"gpu": props.name, "vramMb": props.total_memory // (1 << 20),
                "peakMb": torch.cuda.max_memory_allocated() // (1 << 20)}

    def encode(self, text):
        torch = self.torch
        tokens = self.tokenizer([text], max_length=512, padding="max_length", truncation=True, return_tensors="pt")
        ids = tokens.input_ids.to(self.t5_device)
        mask = tokens.attention_mask.to(self.t5_device)
        features = self.encoder(input_ids=ids, attention_mask=mask)["last_hidden_state"].float().to("cuda")
        lens = mask.sum(dim=-1).tolist()
        cu = torch.tensor([0] + list(__import__("itertools").accumulate(lens)), dtype=torch.int32, device="cuda")
        packed = torch.cat([f[:n] for f, n in zip(features.unbind(0), lens)], dim=0)
        return packed, lens, cu, max(lens)

    def paint(self, req, step):
        torch = self.torch
        width, height = int(req["width"]), int(req["height"])
        ratio = height / width
        template = min(self.templates, key=lambda t: abs(t - ratio))
        tier = req.get("pixels")
        if tier in ("1M", "0.60M", "0.25M"):
            entry = self.table[template][tier]
        else:
            entry = self.table[template]["1M"]
            made_h, made_w = entry["pixel"]
            if (made_w, made_h) != (width, height):
                sizes = ", ".join("%dx%d" % (self.table[t]["1M"]["pixel"][1], self.table[t]["1M"]["pixel"][0])
                                  for t in self.templates)
                raise AskError("this model does not make %dx%d; it makes %s" % (width, height, sizes))
        schedule = entry["scales"]
        made_h, made_w = entry["pixel"]
        cfg = float(req.get("cfg") or 3.0)
        tau = float(req.get("tau") or 0.5)
        seed = seed_of(req)
        torch.cuda.reset_peak_memory_stats()
        quantizer = self.vae.quantizer
        original = quantizer.idx_to_var
        count = [0]

        def counted(*a, **k):
            count[0] += 1
            step(min(count[0], len(schedule)), len(schedule))
            return original(*a, **k)

        quantizer.idx_to_var = counted
        try:
            scale_schedule = [(1, h, w) for (_, h, w) in schedule]
            prompt = self.encode(req["prompt"])
            negative = self.encode(req["negativePrompt"]) if req.get("negativePrompt") else None
            with torch.inference_mode(), torch.autocast("cuda", dtype=torch.bfloat16, enabled=True):
                _, _, images = self.net.autoregressive_infer_cfg(
                    vae=self.vae, scale_schedule=scale_schedule, label_B_or_BLT=prompt, negative_label_B_or_BLT=negative,
                    B=1, cfg_sc=3, cfg_list=[cfg] * len(scale_schedule), tau_list=[tau] * len(scale_schedule),
                    top_k=900, top_p=0.97, returns_vemb=1, ratio_Bl1=None, g_seed=seed, vae_type=32,
                    trunk_scale=1000, cfg_insertion_layer=[0], gumbel=0, norm_cfg=False, sampling_per_bits=1)
        finally:
            quantizer.idx_to_var = original
        bgr = images[0].cpu().numpy()
        rgb = bgr[:, :, ::-1]
        from PIL import Image
        return encode_png(Image.fromarray(rgb.astype("uint8"))), seed, made_w, made_h


# ---- serving ----

def network_open(probe):
    host, _, port = probe.rpartition(":")
    try:
        with socket.create_connection((host.strip("[]"), int(port)), timeout=PROBE_WAIT):
            return True
    except (OSError, ValueError):
        return False


def serve(args, manifest):
    open_net = network_open(args.net_probe)
    emit(event="hello", model="stub" if args.stub else manifest.get("model", ""), netIsolated=not open_net)
    if open_net and not args.allow_network:
        raise Refusal("network_open", "the sidecar can reach the network; it serves only without one")
    t0 = time.monotonic()
    verify(manifest, args.weights)
    verify_ms = int((time.monotonic() - t0) * 1000)
    t0 = time.monotonic()
    if args.stub:
        painter = StubPainter()
    elif manifest.get("diffusers"):
        painter = DiffusersPainter(manifest, args.weights)
    elif manifest.get("mflux"):
        painter = MLXPainter(manifest, args.weights)
    else:
        check_code(manifest.get("code") or {}, args.code)
        painter = InfinityPainter(manifest, args.weights, args.code, args.t5_device)
    load_ms = int((time.monotonic() - t0) * 1000)
    emit(event="ready", verifyMs=verify_ms, loadMs=load_ms, **({} if args.stub else painter.device()))
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            req = json.loads(line)
            if not isinstance(req, dict):
                raise ValueError("not an object")
        except ValueError:
            emit(event="error", kind="failed", message="a line that is not JSON")
            continue
        op = req.get("op")
        if op == "quit":
            break
        if op != "generate":
            emit(event="error", id=req.get("id"), kind="failed", message="unknown op " + repr(op))
            continue
        rid = req.get("id")
        started = time.monotonic()
        try:
            png, seed, width, height = painter.paint(req, lambda n, of: emit(event="scale", id=rid, scale=n, scales=of))
            out = req["out"]
            with open(out + ".part", "wb") as f:
                f.write(png)
            os.replace(out + ".part", out)
            done = dict(event="done", id=rid, seed=seed, width=width, height=height,
                        ms=int((time.monotonic() - started) * 1000))
            if not args.stub:
                done["peakMb"] = painter.device().get("peakMb", 0)
            emit(**done)
        except AskError as e:
            emit(event="error", id=rid, kind="ask", message=str(e))
        except Exception as e:  # one failed picture never ends the sidecar
            emit(event="error", id=rid, kind="failed", message=failure_text(e))


def main():
    global _proto
    _proto = os.fdopen(os.dup(1), "w", encoding="utf-8", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    parser = argparse.ArgumentParser(prog="sidecar.py")
    parser.add_argument("mode", choices=["fetch", "serve"])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--weights", required=True)
    parser.add_argument("--code", default="")
    parser.add_argument("--stub", action="store_true")
    parser.add_argument("--allow-network", action="store_true")
    parser.add_argument("--net-probe", default=DEFAULT_PROBE)
    parser.add_argument("--t5-device", choices=["cuda", "cpu"], default="cuda")
    args = parser.parse_args()
    try:
        manifest = load_manifest(args.manifest)
        if args.mode == "fetch":
            fetch(manifest, args.weights, args.code)
        else:
            serve(args, manifest)
    except Refusal as r:
        emit(event="error", kind=r.kind, message=r.message)
        return 3
    except Exception as e:
        emit(event="error", kind="failed", message=failure_text(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
