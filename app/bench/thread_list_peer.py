#!/usr/bin/python3
"""The thread list with Python's sqlite3 and json, as a JSON-lines program.

Usage: thread_list_peer.py MAIN_DB_FOLDER

Each input line asks for the whole thread list; the answer line is {"id":...,"ok":true,"value":[...]}
with the same items the program answers: the six stored fields of every thread that is not hidden,
newest created first, and the values of a new thread for the other keys (the built-in system
prompt is taken from the first input line's "prompt").
"""
import json
import os
import sqlite3
import sys


def thread_table(conn):
    row = conn.execute(
        "SELECT id FROM docdb_catalog WHERE kind = 'table' AND tbl = 'thread'").fetchone()
    return '"t%d"' % row[0]


def key_of(link):
    # Record ids are kept as {"table": ..., "key": {"String": ...}} or "table:key" inside documents.
    if link is None:
        return None
    if isinstance(link, str):
        return link.split(":", 1)[1] if ":" in link else link
    key = link.get("key", link.get("id"))
    return key.get("String", key.get("id")) if isinstance(key, dict) else key


def main():
    folder = sys.argv[1]
    conn = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "docdb.sqlite3"), uri=True)
    table = thread_table(conn)
    statement = (
        "SELECT key, json_extract(doc, '$.title'), json_extract(doc, '$.timestampCreated'), "
        "json_extract(doc, '$.timestampUpdated'), json_extract(doc, '$.parentThreadId'), "
        "json_extract(doc, '$.extensionContext') FROM %s "
        "ORDER BY json_extract(doc, '$.timestampCreated') DESC" % table)
    prompt = None
    for line in sys.stdin:
        call = json.loads(line)
        if prompt is None:
            prompt = call["prompt"]
        items = []
        for key, title, created, updated, parent, context in conn.execute(statement):
            context = json.loads(context) if context is not None else None
            if isinstance(context, dict) and context.get("hiddenFromMainThreadList") is True:
                continue
            parent = key_of(json.loads(parent)) if parent is not None and parent.startswith(("{", "[")) else key_of(parent)
            item = {
                "id": key,
                "timestampCreated": created,
                "timestampUpdated": updated,
                "messages": [],
                "title": title,
                "modelSettings": {},
                "settings": {"creativity": 10, "systemPrompt": prompt},
                "originalAgentId": None,
                "files": [],
                "workspaceId": None,
                "groupIds": [],
                "parentThreadId": parent,
                "preferredLanguage": None,
                "extensionContext": context,
            }
            items.append(item)
        answer = json.dumps({"id": call["id"], "ok": True, "value": items}, separators=(",", ":"))
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


main()
