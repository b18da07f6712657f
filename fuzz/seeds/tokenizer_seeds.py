#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_tokenizer_load: small tokenizer.json files,
each followed by a NUL byte and a text to encode.

Hand-made files cover every model, normalizer, pre-tokenizer and decoder
kind; cut-down copies of the real files keep their components with a small
vocabulary, so mutations start from real structure.

usage: tokenizer_seeds.py <out_dir> [<real tokenizer.json> ...]
"""
import json
import os
import sys

TEXT = "Hello  world! It's 2024 — naïve café, 日本語 テキスト 🙂\n\tend <s></s>"


def added(content, id_, special=True, **flags):
    tok = {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
           "normalized": False, "special": special}
    tok.update(flags)
    return tok


def doc(model, normalizer=None, pre=None, decoder=None, added_tokens=(), post=None):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": list(added_tokens),
            "normalizer": normalizer, "pre_tokenizer": pre, "post_processor": post,
            "decoder": decoder, "model": model}


def byte_vocab():
    # The byte-level alphabet: printable bytes stand for themselves.
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for c in cs]


def hand_made():
    letters = {c: i for i, c in enumerate("<unk> a b c d e h l o r w ! ' s t".split())}
    bl = byte_vocab()
    bl_vocab = {c: i for i, c in enumerate(bl)}
    for m in ["Ġ w", "h e", "l l", "he ll", "hell o"]:
        a, b = m.split()
        bl_vocab.setdefault(a + b, len(bl_vocab))
    seeds = {
        "bpe_byte_level": doc(
            {"type": "BPE", "vocab": bl_vocab, "merges": ["Ġ w", "h e", "l l", "he ll", "hell o"],
             "ignore_merges": True},
            pre={"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
            decoder={"type": "ByteLevel"},
            added_tokens=[added("<s>", len(bl_vocab)), added("</s>", len(bl_vocab) + 1, lstrip=True, rstrip=True)]),
        "bpe_byte_fallback": doc(
            {"type": "BPE", "vocab": dict({"<unk>": 0, "▁": 1, "h": 2, "e": 3, "▁h": 4},
                                         **{"<0x%02X>" % b: 5 + b for b in range(256)}),
             "merges": [["▁", "h"]], "byte_fallback": True, "fuse_unk": True, "unk_token": "<unk>"},
            normalizer={"type": "Sequence", "normalizers": [
                {"type": "Prepend", "prepend": "▁"}, {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
            decoder={"type": "Sequence", "decoders": [
                {"type": "Replace", "pattern": {"String": "▁"}, "content": " "}, {"type": "ByteFallback"},
                {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}),
        "bpe_suffixes": doc(
            {"type": "BPE", "vocab": {"<unk>": 0, "a": 1, "##b": 2, "c</w>": 3, "ab": 4},
             "merges": ["a ##b"], "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>",
             "unk_token": "<unk>"},
            pre={"type": "CharDelimiterSplit", "delimiter": "x"},
            decoder={"type": "BPEDecoder", "suffix": "</w>"}),
        "bert_subwords": doc(
            {"type": "WordPiece", "vocab": {"[UNK]": 0, "hello": 1, "##o": 2, "world": 3, "!": 4, "日": 5},
             "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100},
            normalizer={"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                        "strip_accents": None, "lowercase": True},
            pre={"type": "BertPreTokenizer"},
            decoder={"type": "WordPiece", "prefix": "##", "cleanup": True},
            added_tokens=[added("[CLS]", 6), added("[SEP]", 7)],
            post={"type": "BertProcessing", "sep": ["[SEP]", 7], "cls": ["[CLS]", 6]}),
        "wordlevel_ws": doc(
            {"type": "WordLevel", "vocab": {"<unk>": 0, "hello": 1, "world!": 2}, "unk_token": "<unk>"},
            normalizer={"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"},
                                                            {"type": "Strip", "strip_left": True, "strip_right": True}]},
            pre={"type": "WhitespaceSplit"},
            decoder={"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": True}),
        "unigram_metaspace": doc(
            {"type": "Unigram", "unk_id": 0, "byte_fallback": False,
             "vocab": [["<unk>", 0.0], ["▁", -1.0], ["▁hello", -2.0], ["h", -3.0], ["e", -3.0], ["l", -3.0],
                       ["o", -3.0], ["lo", -2.5]]},
            normalizer={"type": "Sequence", "normalizers": [{"type": "Nmt"}, {"type": "NFD"}, {"type": "StripAccents"}]},
            pre={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": True},
            decoder={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True}),
        "split_variants": doc(
            {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1}, "unk_token": "<unk>"},
            pre={"type": "Sequence", "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": "\\s+|(?=\\p{Lu})"}, "behavior": "MergedWithNext", "invert": False},
                {"type": "Split", "pattern": {"String": "-"}, "behavior": "Contiguous", "invert": True},
                {"type": "Punctuation", "behavior": "Isolated"},
                {"type": "Digits", "individual_digits": True},
                {"type": "UnicodeScripts"},
                {"type": "Whitespace"}]},
            normalizer={"type": "Replace", "pattern": {"Regex": "[0-9]+"}, "content": "#"},
            decoder={"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"Regex": "#"}, "content": "0"}]}),
        "normalizer_forms": doc(
            {"type": "WordLevel", "vocab": {"<unk>": 0}, "unk_token": "<unk>"},
            normalizer={"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "NFKD"}, {"type": "Lowercase"}]},
            pre={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never", "split": False}),
        "empty_model": doc({"type": "BPE", "vocab": {}, "merges": []}),
    }
    return seeds


def cut_down(path, keep=400):
    d = json.load(open(path, encoding="utf-8"))
    m = d["model"]
    if isinstance(m.get("vocab"), dict):
        items = sorted(m["vocab"].items(), key=lambda kv: kv[1])[:keep]
        m["vocab"] = {k: i for i, (k, _) in enumerate(items)}
        if "merges" in m:
            merges = []
            for mg in m["merges"]:
                a, b = mg.split(" ", 1) if isinstance(mg, str) else mg
                if a in m["vocab"] and b in m["vocab"] and a + b in m["vocab"]:
                    merges.append(mg)
            m["merges"] = merges[:keep]
    base = len(m["vocab"])
    d["added_tokens"] = [dict(t, id=base + i) for i, t in enumerate(d["added_tokens"][:12])]
    return d


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = hand_made()
    for path in sys.argv[2:]:
        name = os.path.basename(os.path.dirname(os.path.dirname(path))).replace("tokenizer-", "real_")
        seeds[name] = cut_down(path)
    for name, d in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(json.dumps(d, ensure_ascii=False).encode("utf-8") + b"\0" + TEXT.encode("utf-8"))


main()
