#!/usr/bin/env python3
"""Writes a tiny llama model with random weights that the real llama.cpp tools load and run.

    PYTHONPATH=<llama.cpp>/gguf-py make_tiny_llama.py --vocab ggml-vocab-llama-spm.gguf --out tiny.gguf

The vocabulary (tokens, scores, types and special ids) comes from llama.cpp's vocab-only test file, so the
tokenizer, the chat template and streamed answers work as with a real model; the weights are seeded
random numbers, so the file is the same on every run and the answers are gibberish. A few MB.

Two choices keep the gibberish usable: the output layer can only pick whole words of ASCII letters (the
other rows are zero, so their logits stay far below), because byte tokens would assemble invalid UTF-8
that llama-server's answer parser rejects; and no two tensors hold the same bytes (the norms are not all
ones), so a content-addressed cache sees every tensor as new on first sight.
"""
import argparse

import numpy as np
import gguf

EMBED, LAYERS, HEADS, FEED_FORWARD, CONTEXT = 64, 2, 4, 128, 2048
CHAT_TEMPLATE = (
    "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)


def field(reader, name):
    f = reader.get_field(name)
    if f is None:
        raise SystemExit(f"the vocab file has no {name}")
    return f


def strings(reader, name):
    f = field(reader, name)
    return [bytes(f.parts[i]).decode("utf-8") for i in f.data]


def values(reader, name):
    f = field(reader, name)
    return [f.parts[i][0].item() for i in f.data]


def scalar(reader, name):
    f = reader.get_field(name)
    return None if f is None else f.parts[f.data[0]][0].item()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    vocab = gguf.GGUFReader(args.vocab)
    tokens = strings(vocab, "tokenizer.ggml.tokens")
    scores = values(vocab, "tokenizer.ggml.scores")
    types = values(vocab, "tokenizer.ggml.token_type")
    n_vocab = len(tokens)

    writer = gguf.GGUFWriter(args.out, "llama")
    writer.add_name("tessaryn tiny llama (random weights)")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(EMBED)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(EMBED // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(n_vocab)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    for name, add in (("bos", writer.add_bos_token_id), ("eos", writer.add_eos_token_id),
                      ("unknown", writer.add_unk_token_id), ("padding", writer.add_pad_token_id)):
        value = scalar(vocab, f"tokenizer.ggml.{name}_token_id")
        if value is not None:
            add(value)
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    writer.add_chat_template(CHAT_TEMPLATE)

    rng = np.random.default_rng(10107)

    def weights(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float16)

    def norm():
        return (1.0 + rng.standard_normal(EMBED) * 0.01).astype(np.float32)

    def output_layer():
        rows = np.zeros((n_vocab, EMBED), dtype=np.float16)
        for token, text in enumerate(tokens):
            word = text[1:] if text.startswith("\u2581") else text
            if types[token] == 1 and len(word) >= 2 and word.isascii() and word.isalpha():
                rows[token] = rng.standard_normal(EMBED) * 4.0
        return rows

    writer.add_tensor("token_embd.weight", weights(n_vocab, EMBED))
    for i in range(LAYERS):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", norm())
        for part in ("q", "k", "v", "output"):
            writer.add_tensor(f"blk.{i}.attn_{part}.weight", weights(EMBED, EMBED))
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", norm())
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", weights(FEED_FORWARD, EMBED))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", weights(FEED_FORWARD, EMBED))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", weights(EMBED, FEED_FORWARD))
    writer.add_tensor("output_norm.weight", norm())
    writer.add_tensor("output.weight", output_layer())

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
