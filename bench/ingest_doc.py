#!/usr/bin/env python3
"""Writes the ingest request the ingest benchmarks send: one document of UNITS coded units
(default 1,000) with legal text, so that every unit goes through pattern extraction.

  ingest_doc.py [UNITS] > doc.json
"""
import json
import sys

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
texts = [
    "The employer must pay wages in full and on time to every employee {i}.",
    "Smoking is prohibited in the workplace. A fine of 5,000,000 VND for late payment of contributions.",
    "This chapter applies to all employers. Violators shall be punished by a fine of 200 dollars.",
    "Each party acts in good faith and in accordance with the customs of trade number {i}.",
]
units = [{"level": "article", "code": f"art-{i}", "text": texts[i % len(texts)].format(i=i), "order_index": i}
         for i in range(1, n + 1)]
json.dump({"document": {"title": "Benchmark Labour Code", "type": "law", "number": "7", "year": 2024},
           "units": units}, sys.stdout)
