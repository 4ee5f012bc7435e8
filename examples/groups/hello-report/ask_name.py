"""Step 1: waits until a user has typed a name, then keeps it in name.txt for the next step.

The server runs this step only once its inputs are given; they arrive as the first argument, a JSON
list of {"parameterName": ..., "value": ...}.
"""
import json
import sys

inputs = json.loads(sys.argv[1]) if len(sys.argv) > 1 else []
values = {item.get("parameterName"): item.get("value") for item in inputs or []}
name = str(values.get("name") or "").strip() or "stranger"

with open("name.txt", "w", encoding="utf-8") as f:
    f.write(name)
print(f"Hello, {name}!")
