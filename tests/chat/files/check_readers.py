#!/usr/bin/env python3
"""The chat documents as independent programs read them.

Writes a DOCX, an XLSX and PDFs through `chat_create_file` (tools/invoke, in a temporary home)
and reads them back with python-docx, openpyxl and poppler's pdfinfo, pdffonts and pdftotext;
and the refusals of a text no font shows and of a process without a home folder.
"""
import json
import os
import subprocess
import sys
import tempfile

invoke = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def create(home, request, expect_error=False, cwd=None):
    """The path of the file written, or with expect_error the error text. No home: HOME and the
    XDG folders unset."""
    env = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME")}
    if home is not None:
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
    line = json.dumps({"cmd": "chat_create_file", "args": {"request": request}})
    out = subprocess.run([invoke, "--memory-credentials"], input=line + "\n", capture_output=True, text=True,
                         env=env, timeout=60, cwd=cwd)
    for reply in out.stdout.splitlines():
        value = json.loads(reply)
        if "ok" in value:
            if expect_error:
                failures.append("chat_create_file wrote %r" % value["ok"])
                return ""
            return value["ok"]["files"][0]["path"]
        if "err" in value:
            if expect_error:
                return value["err"]
            raise SystemExit("chat_create_file failed: " + value["err"])
    raise SystemExit("no reply from invoke: " + out.stderr)


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60, check=True).stdout


with tempfile.TemporaryDirectory() as home:
    import docx
    path = create(home, {"conversationId": "c", "fileName": "季度报告 & <notes>", "format": "docx",
                         "content": "# 第一章\n## Part **two**\n### 小节\n- item\n正文 body & <x>\n\n"})
    d = docx.Document(path)
    got = [(p.style.name, p.text) for p in d.paragraphs]
    check(got == [("Heading 1", "第一章"), ("Heading 2", "Part two"), ("Heading 3", "小节"),
                  ("List Paragraph", "\u2022 item"), ("Normal", "正文 body & <x>"), ("Normal", "")],
          "docx paragraphs: %r" % got)
    props = d.core_properties
    check(props.title == "季度报告 & <notes>", "docx title: %r" % props.title)
    check(props.author == "Quillory AI", "docx creator: %r" % props.author)
    check(props.created is not None, "docx created time")
    section = d.sections[0]
    check((section.page_width, section.page_height) == (11906 * 635, 16838 * 635), "docx A4 page")

    import openpyxl
    path = create(home, {"conversationId": "c", "fileName": "data", "format": "xlsx", "sheets": [
        {"name": "Q1/Q2?", "rows": [["name", "count", "ok", "none"], ["苹果", 3, True, None], ["b", 2.5, False, None],
                                    ["a longer text here", [1, 2], {"k": "v"}, 1e21]]},
        {"name": "q1_q2_", "rows": [["single"]]},
    ]})
    wb = openpyxl.load_workbook(path)
    check(wb.sheetnames == ["Q1_Q2_", "q1_q2_ (2)"], "xlsx sheet names: %r" % wb.sheetnames)
    ws = wb["Q1_Q2_"]
    check(ws.freeze_panes == "A2", "xlsx frozen pane: %r" % ws.freeze_panes)
    check(ws.auto_filter.ref == "A1:D4", "xlsx filter: %r" % ws.auto_filter.ref)
    check(all(ws.cell(1, c).font.b for c in range(1, 5)), "xlsx bold header")
    check(not ws.cell(2, 1).font.b, "xlsx body not bold")
    check(ws.cell(2, 1).value == "苹果" and ws.cell(2, 2).value == 3 and ws.cell(2, 3).value is True,
          "xlsx row 2: %r" % [c.value for c in ws[2]])
    check(ws.cell(2, 4).value is None and ws.cell(3, 2).value == 2.5 and ws.cell(3, 3).value is False,
          "xlsx row 3: %r" % [c.value for c in ws[3]])
    check(ws.cell(4, 2).value == "[1,2]" and ws.cell(4, 3).value == '{"k":"v"}' and ws.cell(4, 4).value == 1e21,
          "xlsx row 4: %r" % [c.value for c in ws[4]])
    widths = [ws.column_dimensions[c].width for c in "ABCD"]
    check(widths == [20, 10, 11, 10], "xlsx widths: %r" % widths)
    single = wb["q1_q2_ (2)"]
    check(single.freeze_panes is None and single.auto_filter.ref is None, "xlsx one-row sheet: plain view")
    check(single.cell(1, 1).font.b, "xlsx one-row sheet bold")

    text = "# 标题 Title\n中文段落与 ASCII words mixed.\n- 项目 item\n" + "长" * 50 + "\n"
    path = create(home, {"conversationId": "c", "fileName": "文档.pdf", "format": "pdf", "content": text})
    info = run("pdfinfo", path)
    check("Title:           文档.pdf" in info, "pdf title: " + info)
    check("Pages:           1" in info, "pdf pages: " + info)
    check("595.276 x 841.89 pts (A4)" in info, "pdf page size: " + info)
    fonts = run("pdffonts", path).splitlines()[2:]
    check(len(fonts) >= 1, "pdf fonts listed")
    for row in fonts:
        cols = row.split()
        # name type... emb sub uni object ID
        check(cols[-5:-2] == ["yes", "yes", "yes"], "pdf font embedded, subset, Unicode: " + row)
        check("+" in cols[0] and "NotoSansCJK" in cols[0], "pdf font is a subset of Noto CJK: " + row)
    extracted = run("pdftotext", "-layout", path, "-")
    for piece in ["标题 Title", "中文段落与 ASCII words mixed.", "\u2022 项目 item", "长" * 44, "长" * 6]:
        check(piece in extracted, "pdftotext finds %r in %r" % (piece, extracted))

    # Chinese beside an emoji, an arrow and Thai: each character in a font that has it.
    mixed = "# 进度 ✅\n- 下一步 ➜ 提交\n泰文：สวัสดีครับ 与中文\n"
    path = create(home, {"conversationId": "c", "fileName": "混排", "format": "pdf", "content": mixed})
    extracted = run("pdftotext", "-raw", path, "-")
    for piece in ["进度 ✅", "\u2022 下一步 ➜ 提交", "泰文：สวัสดีครับ 与中文"]:
        check(piece in extracted, "pdftotext finds %r in %r" % (piece, extracted))
    names = [row.split()[0].split("+")[-1] for row in run("pdffonts", path).splitlines()[2:]]
    check(any("Symbola" in n for n in names) and any("Loma" in n for n in names),
          "pdf emoji and Thai in their own fonts: %r" % names)
    with tempfile.TemporaryDirectory() as cwd:
        err = create(home, {"conversationId": "c", "fileName": "x", "format": "pdf", "content": "中文 \u0378"},
                     expect_error=True)
        check(err == "未找到可用于生成 PDF 的系统字体", "pdf with a character no font has: %r" % err)
        # No home folder: the data folder is unknown, and nothing is written in the working folder.
        err = create(None, {"conversationId": "c", "fileName": "x", "format": "txt", "content": "x"},
                     expect_error=True, cwd=cwd)
        check(err.startswith("无法确定文件生成目录："), "no home folder: %r" % err)
        check(not os.path.exists(os.path.join(cwd, "generated")), "no home folder: nothing written")

    many = "\n".join("line %d" % i for i in range(43))
    path = create(home, {"conversationId": "c", "fileName": "p", "format": "pdf", "content": many})
    check("Pages:           2" in run("pdfinfo", path), "43 body lines make two pages")

print("chat file readers: %d problem(s)" % len(failures))
sys.exit(1 if failures else 0)
