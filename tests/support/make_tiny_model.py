#!/usr/bin/python3
"""Writes a small BERT-shaped ONNX text encoder and a matching WordPiece tokenizer.json.

Usage: make_tiny_model.py OUT_DIR [--hidden N] [--layers N] [--heads N] [--intermediate N]
                                  [--no-token-type-ids] [--pooled] [--seed N]

OUT_DIR receives model.onnx, tokenizer.json, config.json, special_tokens_map.json,
tokenizer_config.json and reference.json: for a few fixed id sequences the unit-length CLS vector a
correct encoder must produce, computed here with numpy along the same arithmetic as the graph.
Weights come from a seeded generator, so the same arguments always give the same files.
"""
import argparse
import json
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = [
    "hello", "world", "the", "a", "is", "cafe", "naive", "resume", "un", "##want", "##ed",
    "runn", "##ing", "##s", "x", "##x", "foo", "##bar", "bar", "##foo", "1", "2", "##3",
    ",", ".", "!", "?", "'", "-", "(", ")", "$", "。", "，", "！", "、",
    "中", "文", "你", "好", "世", "界", "我", "的", "语", "言",
    "über", "uber", "ü", "e", "##e",
]
VOCAB = SPECIALS + WORDS
MAX_POSITIONS = 512


def tokenizer_json():
    added = [
        {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True}
        for i, t in enumerate(SPECIALS)
    ]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [VOCAB.index("[CLS]")], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [VOCAB.index("[SEP]")], "tokens": ["[SEP]"]},
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100,
                  "vocab": {t: i for i, t in enumerate(VOCAB)}},
    }


class Weights:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.initializers = []

    def random(self, name, shape, scale=0.2):
        arr = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        self.initializers.append(numpy_helper.from_array(arr, name))
        return arr

    def around_one(self, name, shape):
        arr = (1.0 + self.rng.standard_normal(shape) * 0.1).astype(np.float32)
        self.initializers.append(numpy_helper.from_array(arr, name))
        return arr

    def const(self, name, value):
        self.initializers.append(numpy_helper.from_array(np.asarray(value), name))
        return name


def layer_norm_np(x, g, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-12) * g + b


def erf_np(x):
    return np.vectorize(math.erf)(x.astype(np.float64)).astype(np.float32)


def build(args):
    H, L, NH, FF = args.hidden, args.layers, args.heads, args.intermediate
    assert H % NH == 0
    HD = H // NH
    w = Weights(args.seed)
    p = {}
    p["word"] = w.random("word_embeddings", (len(VOCAB), H))
    p["pos"] = w.random("position_embeddings", (MAX_POSITIONS, H))
    p["type"] = w.random("token_type_embeddings", (2, H))
    p["emb_g"] = w.around_one("emb_ln_g", (H,))
    p["emb_b"] = w.random("emb_ln_b", (H,), 0.1)
    layers = []
    for i in range(L):
        lp = {}
        for n, shape in [("q", (H, H)), ("k", (H, H)), ("v", (H, H)), ("o", (H, H)),
                         ("f1", (H, FF)), ("f2", (FF, H))]:
            lp[n] = w.random(f"l{i}_{n}_w", shape, 1.0 / math.sqrt(shape[0]))
            lp[n + "b"] = w.random(f"l{i}_{n}_b", (shape[1],), 0.02)
        for n in ("ln1", "ln2"):
            lp[n + "g"] = w.around_one(f"l{i}_{n}_g", (H,))
            lp[n + "b"] = w.random(f"l{i}_{n}_b", (H,), 0.1)
        layers.append(lp)

    nodes = []

    def node(op, ins, outs, **attrs):
        nodes.append(helper.make_node(op, ins, outs, **attrs))
        return outs[0]

    w.const("c_one_idx", np.array(1, dtype=np.int64))
    w.const("c_zero_i64", np.array(0, dtype=np.int64))
    w.const("c_one_i64", np.array(1, dtype=np.int64))
    w.const("c_one_f", np.array(1.0, dtype=np.float32))
    w.const("c_neg_big", np.array(-10000.0, dtype=np.float32))
    w.const("c_mask_axes", np.array([1, 2], dtype=np.int64))
    w.const("c_heads_shape", np.array([0, 0, NH, HD], dtype=np.int64))
    w.const("c_merge_shape", np.array([0, 0, H], dtype=np.int64))
    w.const("c_scale", np.array(1.0 / math.sqrt(HD), dtype=np.float32))
    w.const("c_sqrt2", np.array(math.sqrt(2.0), dtype=np.float32))
    w.const("c_half", np.array(0.5, dtype=np.float32))

    x = node("Gather", ["word_embeddings", "input_ids"], ["we"])
    shape = node("Shape", ["input_ids"], ["ids_shape"])
    seq = node("Gather", [shape, "c_one_idx"], ["seq_len"], axis=0)
    pos_ids = node("Range", ["c_zero_i64", seq, "c_one_i64"], ["pos_ids"])
    pe = node("Gather", ["position_embeddings", pos_ids], ["pe"])
    x = node("Add", [x, pe], ["we_pe"])
    if args.no_token_type_ids:
        te = node("Gather", ["token_type_embeddings", "c_zero_i64"], ["te"])
    else:
        te = node("Gather", ["token_type_embeddings", "token_type_ids"], ["te"])
    x = node("Add", [x, te], ["emb_sum"])
    x = node("LayerNormalization", [x, "emb_ln_g", "emb_ln_b"], ["emb_out"], axis=-1, epsilon=1e-12)

    maskf = node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT)
    inv = node("Sub", ["c_one_f", maskf], ["mask_inv"])
    bias = node("Mul", [inv, "c_neg_big"], ["mask_bias2"])
    bias = node("Unsqueeze", [bias, "c_mask_axes"], ["mask_bias"])

    def dense(inp, lname, n, out):
        h = node("MatMul", [inp, f"{lname}_{n}_w"], [out + "_mm"])
        return node("Add", [h, f"{lname}_{n}_b"], [out])

    for i in range(L):
        ln = f"l{i}"
        q = dense(x, ln, "q", f"{ln}_q")
        k = dense(x, ln, "k", f"{ln}_k")
        v = dense(x, ln, "v", f"{ln}_v")
        q = node("Transpose", [node("Reshape", [q, "c_heads_shape"], [f"{ln}_qr"])], [f"{ln}_qt"], perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [k, "c_heads_shape"], [f"{ln}_kr"])], [f"{ln}_kt"], perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [v, "c_heads_shape"], [f"{ln}_vr"])], [f"{ln}_vt"], perm=[0, 2, 1, 3])
        s = node("MatMul", [q, k], [f"{ln}_scores_raw"])
        s = node("Mul", [s, "c_scale"], [f"{ln}_scores_scaled"])
        s = node("Add", [s, bias], [f"{ln}_scores"])
        pr = node("Softmax", [s], [f"{ln}_probs"], axis=-1)
        c = node("MatMul", [pr, v], [f"{ln}_ctx"])
        c = node("Transpose", [c], [f"{ln}_ctx_t"], perm=[0, 2, 1, 3])
        c = node("Reshape", [c, "c_merge_shape"], [f"{ln}_ctx_m"])
        a = dense(c, ln, "o", f"{ln}_attn")
        x = node("Add", [x, a], [f"{ln}_res1"])
        x = node("LayerNormalization", [x, f"{ln}_ln1_g", f"{ln}_ln1_b"], [f"{ln}_out1"], axis=-1, epsilon=1e-12)
        h = dense(x, ln, "f1", f"{ln}_ff1")
        g = node("Div", [h, "c_sqrt2"], [f"{ln}_g1"])
        g = node("Erf", [g], [f"{ln}_g2"])
        g = node("Add", [g, "c_one_f"], [f"{ln}_g3"])
        g = node("Mul", [h, g], [f"{ln}_g4"])
        g = node("Mul", [g, "c_half"], [f"{ln}_gelu"])
        o = dense(g, ln, "f2", f"{ln}_ff2")
        x = node("Add", [x, o], [f"{ln}_res2"])
        out_name = "last_hidden_state" if (i == L - 1 and not args.pooled) else f"{ln}_out2"
        x = node("LayerNormalization", [x, f"{ln}_ln2_g", f"{ln}_ln2_b"], [out_name], axis=-1, epsilon=1e-12)

    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])]
    if not args.no_token_type_ids:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "sequence"]))
    if args.pooled:
        node("Gather", [x, "c_zero_i64"], ["sentence_embedding"], axis=1)
        outputs = [helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", H])]
    else:
        outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", H])]

    graph = helper.make_graph(nodes, "tiny_encoder", inputs, outputs, w.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="make_tiny_model")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model, p, layers


def forward_np(ids, p, layers, args):
    H, NH = args.hidden, args.heads
    HD = H // NH
    ids = np.asarray(ids, dtype=np.int64)
    S = len(ids)
    x = p["word"][ids] + p["pos"][:S] + p["type"][0]
    x = layer_norm_np(x, p["emb_g"], p["emb_b"])
    for lp in layers:
        def heads(t):
            return t.reshape(S, NH, HD).transpose(1, 0, 2)
        q, k, v = (heads(x @ lp[n] + lp[n + "b"]) for n in ("q", "k", "v"))
        s = q @ k.transpose(0, 2, 1) / math.sqrt(HD)
        s = np.exp(s - s.max(-1, keepdims=True))
        s = s / s.sum(-1, keepdims=True)
        c = (s @ v).transpose(1, 0, 2).reshape(S, H)
        x = layer_norm_np(x + c @ lp["o"] + lp["ob"], lp["ln1g"], lp["ln1b"])
        h = x @ lp["f1"] + lp["f1b"]
        h = h * 0.5 * (1.0 + erf_np(h / math.sqrt(2.0)))
        x = layer_norm_np(x + h @ lp["f2"] + lp["f2b"], lp["ln2g"], lp["ln2b"])
    cls = x[0].astype(np.float64)
    return (cls / np.linalg.norm(cls)).tolist()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--hidden", type=int, default=32)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--intermediate", type=int, default=64)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--no-token-type-ids", action="store_true")
    ap.add_argument("--pooled", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    model, p, layers = build(args)
    onnx.save(model, os.path.join(args.out, "model.onnx"))

    def write(name, obj):
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
            json.dump(obj, f, ensure_ascii=False, indent=1)

    write("tokenizer.json", tokenizer_json())
    write("config.json", {"model_type": "bert", "hidden_size": args.hidden, "num_hidden_layers": args.layers,
                          "num_attention_heads": args.heads, "intermediate_size": args.intermediate,
                          "max_position_embeddings": MAX_POSITIONS, "vocab_size": len(VOCAB),
                          "type_vocab_size": 2, "pad_token_id": 0})
    write("special_tokens_map.json", {"cls_token": "[CLS]", "mask_token": "[MASK]", "pad_token": "[PAD]",
                                      "sep_token": "[SEP]", "unk_token": "[UNK]"})
    write("tokenizer_config.json", {"do_lower_case": True, "model_max_length": MAX_POSITIONS,
                                    "tokenizer_class": "BertTokenizer"})
    cls, sep = VOCAB.index("[CLS]"), VOCAB.index("[SEP]")
    cases = [[cls, sep],
             [cls, VOCAB.index("hello"), VOCAB.index("world"), sep],
             [cls, VOCAB.index("中"), VOCAB.index("文"), VOCAB.index("cafe"), VOCAB.index("!"), sep]]
    write("reference.json", {"hidden": args.hidden,
                             "cases": [{"ids": c, "embedding": forward_np(c, p, layers, args)} for c in cases]})


if __name__ == "__main__":
    main()
