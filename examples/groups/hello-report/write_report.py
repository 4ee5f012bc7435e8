"""Step 2: writes report.txt. Files a step leaves in its working folder are published by the server
and a copy is kept in oldFiles/, where later steps (like this one) can read them."""
import datetime
import pathlib

name_file = pathlib.Path("oldFiles") / "name.txt"
name = name_file.read_text(encoding="utf-8") if name_file.exists() else "stranger"

report = f"Report for {name}\nwritten at {datetime.datetime.now().isoformat(timespec='seconds')}\n"
pathlib.Path("report.txt").write_text(report, encoding="utf-8")
print(report, end="")
