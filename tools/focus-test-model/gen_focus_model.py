#!/usr/bin/env python3
"""Writes small speech-enhancement model bundles for the tests: the three ONNX graphs with the
tensor names and shapes the engine expects, each output a constant, plus config.ini, packed as a
gzip tar under tmp/export/. The protobuf encoding is written by hand (no onnx package needed).

  gen_focus_model.py OUT.tar.gz --gain G [--omit MEMBER] [--config KEY=VALUE ...]
                     [--rename GRAPH:OLD=NEW] [--lsnr DB]

--gain G: the ERB gains and the deep filter's current-frame coefficient (1 gives the input back
one hop late, 0.5 halves it). --omit leaves a member out; --config changes a config.ini value;
--rename renames one tensor of one graph (a bundle that does not fit).
"""
import argparse
import gzip
import io
import struct
import sys
import tarfile

FLOAT = 1


def varint(n):
    out = bytearray()
    n &= (1 << 64) - 1
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(field, wire):
    return varint((field << 3) | wire)


def f_int(field, n):
    return key(field, 0) + varint(n)


def f_bytes(field, data):
    if isinstance(data, str):
        data = data.encode()
    return key(field, 2) + varint(len(data)) + data


def value_info(name, dims):
    shape = b"".join(
        f_bytes(1, f_bytes(2, d) if isinstance(d, str) else f_int(1, d)) for d in dims)
    tensor_type = f_int(1, FLOAT) + f_bytes(2, shape)
    return f_bytes(1, name) + f_bytes(2, f_bytes(1, tensor_type))


def tensor(name, dims, values):
    raw = struct.pack("<%df" % len(values), *values)
    return b"".join(f_int(1, d) for d in dims) + f_int(2, FLOAT) + f_bytes(8, name) + f_bytes(9, raw)


def node(op, inputs, outputs, name):
    return (b"".join(f_bytes(1, i) for i in inputs) + b"".join(f_bytes(2, o) for o in outputs) +
            f_bytes(3, name) + f_bytes(4, op))


def count(dims):
    n = 1
    for d in dims:
        n *= d
    return n


def model(name, inputs, outputs):
    """inputs: [(name, dims)]; outputs: [(name, dims, values)]; each output is Identity of a
    constant of its shape (time axis 1)."""
    graph = b""
    for i, (out, dims, values) in enumerate(outputs):
        graph += f_bytes(1, node("Identity", [out + "_value"], [out], "n%d" % i))
    graph += f_bytes(2, name)
    for out, dims, values in outputs:
        graph += f_bytes(5, tensor(out + "_value", dims, values))
    for inp, dims in inputs:
        graph += f_bytes(11, value_info(inp, dims))
    for out, dims, values in outputs:
        graph += f_bytes(12, value_info(out, dims))
    opset = f_bytes(1, "") + f_int(2, 13)
    return f_int(1, 8) + f_bytes(2, "quorvel-focus-test") + f_bytes(7, graph) + f_bytes(8, opset)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--gain", type=float, default=1.0)
    ap.add_argument("--lsnr", type=float, default=0.0)
    ap.add_argument("--omit", action="append", default=[])
    ap.add_argument("--config", action="append", default=[])
    ap.add_argument("--rename", action="append", default=[])
    a = ap.parse_args()

    cfg = {"train": {"model": "deepfilternet3"},
           "df": {"sr": "48000", "fft_size": "960", "hop_size": "480", "nb_erb": "32",
                  "nb_df": "96", "norm_tau": "1", "min_nb_erb_freqs": "2", "df_order": "5",
                  "df_lookahead": "0"},
           "deepfilternet": {"conv_lookahead": "0"}}
    for kv in a.config:
        k, v = kv.split("=", 1)
        for section in cfg.values():
            if k in section:
                section[k] = v
    nb_erb, nb_df, order = int(cfg["df"]["nb_erb"]), int(cfg["df"]["nb_df"]), int(cfg["df"]["df_order"])

    S = "S"
    hidden = {"e0": [1, 4, 1, 32], "e1": [1, 4, 1, 16], "e2": [1, 4, 1, 8], "e3": [1, 4, 1, 8],
              "emb": [1, 1, 16], "c0": [1, 4, 1, nb_df]}
    def dyn(dims, axis):
        d = list(dims)
        d[axis] = S
        return d

    enc_out = [(n, dims, [0.0] * count(dims)) for n, dims in hidden.items()]
    enc_out.append(("lsnr", [1, 1, 1], [a.lsnr]))
    coefs = []
    for k in range(nb_df):
        for i in range(order):
            coefs += [a.gain if i == order - 1 else 0.0, 0.0]
    graphs = {
        "enc": ([("feat_erb", [1, 1, S, nb_erb]), ("feat_spec", [1, 2, S, nb_df])], enc_out),
        "erb_dec": ([(n, dyn(hidden[n], 1 if n == "emb" else 2)) for n in ("emb", "e3", "e2", "e1", "e0")],
                    [("m", [1, 1, 1, nb_erb], [a.gain] * nb_erb)]),
        "df_dec": ([(n, dyn(hidden[n], 1 if n == "emb" else 2)) for n in ("emb", "c0")],
                   [("coefs", [1, 1, nb_df, 2 * order], coefs)]),
    }
    for r in a.rename:
        g, rest = r.split(":", 1)
        old, new = rest.split("=", 1)
        ins, outs = graphs[g]
        graphs[g] = ([(new if n == old else n, d) for n, d in ins],
                     [(new if n == old else n, d, v) for n, d, v in outs])

    members = {}
    for g, (ins, outs) in graphs.items():
        members["tmp/export/%s.onnx" % g] = model(g, ins, outs)
    ini = ""
    for section, keys in cfg.items():
        ini += "[%s]\n" % section + "".join("%s = %s\n" % kv for kv in keys.items()) + "\n"
    members["tmp/export/config.ini"] = ini.encode()

    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members.items():
            if any(name.endswith(o) for o in a.omit):
                continue
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    with open(a.out, "wb") as f:
        f.write(gzip.compress(buf.getvalue(), mtime=0))


if __name__ == "__main__":
    sys.exit(main())
