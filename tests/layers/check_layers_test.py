"""The layer check (cmake/check_layers.py) finds each kind of difference
between a layer table and the targets of a build, and nothing else."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "cmake"))
import check_layers  # noqa: E402

TABLE = """# Architecture

## Layers

Prose before the table.

| Layer | Folder | CMake target | Uses |
|---|---|---|---|
| host contract | `include/qmt/` | (headers only) | nothing |
| shared framework library | `framework/qmt/` | `qmt` (shared) | host contract |
| framework | `framework/src/`, `framework/posix/` | `korvane` (static) | `qmt`; zlib, Nettle |
| record store | `store/` | `decoy_store` (static) | `korvane` |
| decoyd base | `hosts/decoyd/base/` | `decoyd_base` (static) | nothing |

## Next section

| Layer | Folder | CMake target | Uses |
|---|---|---|---|
| not part of the Layers table | `x/` | `other` | `korvane` |
"""

EXISTING = {"include/qmt/", "framework/qmt/", "framework/src/", "framework/posix/", "store/", "hosts/decoyd/base/"}


def build(**changes):
    """The targets of a build that agrees with TABLE, with `changes` (name ->
    target or None to leave it out) applied."""
    targets = {
        "qmt": {"type": "SHARED_LIBRARY", "folder": "framework", "links": [], "sources": []},
        "korvane": {"type": "STATIC_LIBRARY", "folder": "framework",
                    "links": ["qmt", "ZLIB::ZLIB", "PkgConfig::NETTLE"],
                    "sources": ["framework/src/a.cpp", "framework/posix/b.cpp"]},
        "decoy_store": {"type": "STATIC_LIBRARY", "folder": "store", "links": ["korvane"],
                        "sources": ["store/record_store.cpp"]},
        "decoyd_base": {"type": "STATIC_LIBRARY", "folder": "hosts/decoyd/base", "links": [],
                        "sources": ["hosts/decoyd/base/diagnostics.cpp"]},
        "store_tests": {"type": "EXECUTABLE", "folder": "tests/store",
                        "links": ["decoy_store", "GTest::gtest"], "sources": []},
    }
    for name, target in changes.items():
        if target is None:
            del targets[name]
        else:
            targets[name] = target
    return targets


def with_links(name, links):
    target = dict(build()[name])
    target["links"] = links
    return target


def with_sources(name, sources):
    target = dict(build()[name])
    target["sources"] = sources
    return target


class CheckLayersTest(unittest.TestCase):
    def problems(self, targets, table=TABLE, existing=EXISTING):
        rows = check_layers.parse_table(table)
        return check_layers.check(rows, targets, lambda path: path in existing)

    def test_parses_only_the_layers_table(self):
        rows = check_layers.parse_table(TABLE)
        self.assertEqual([row["targets"] for row in rows],
                         [[], ["qmt"], ["korvane"], ["decoy_store"], ["decoyd_base"]])
        self.assertEqual(rows[2]["uses"], ["qmt"])
        self.assertEqual(rows[2]["folders"], ["framework/src/", "framework/posix/"])

    def test_an_agreeing_build_has_no_problem(self):
        self.assertEqual(self.problems(build()), [])

    def test_a_row_whose_target_this_build_lacks_is_skipped(self):
        self.assertEqual(self.problems(build(decoyd_base=None)), [])

    def test_each_difference_is_reported(self):
        cases = [
            ("a project library the row does not list",
             build(decoy_store=with_links("decoy_store", ["korvane", "qmt"])),
             "record store (`decoy_store`): links `qmt`, which the table does not list"),
            ("a library the row lists but the target does not link",
             build(decoy_store=with_links("decoy_store", [])),
             "record store (`decoy_store`): the table says it uses `korvane`, which it does not"
             " link"),
            ("an outside library the row does not mention",
             build(korvane=with_links("korvane", ["qmt", "ZLIB::ZLIB", "PkgConfig::NETTLE",
                                                  "PkgConfig::SQLITE3"])),
             "framework (`korvane`): links `PkgConfig::SQLITE3`, which the table does not mention"
             " as SQLite"),
            ("an outside library without a common name",
             build(korvane=with_links("korvane", ["qmt", "ZLIB::ZLIB", "PkgConfig::NETTLE",
                                                  "m"])),
             "framework (`korvane`): links `m`, which has no name in cmake/check_layers.py"),
            ("a source outside the row's folders",
             build(decoy_store=with_sources("decoy_store", ["store/a.cpp", "engine/b.cpp"])),
             "record store (`decoy_store`): its source `engine/b.cpp` lies in no folder of its row"),
            ("a product library without a row",
             build(decoyd_events={"type": "STATIC_LIBRARY", "folder": "hosts/decoyd/events",
                                  "links": [], "sources": []}),
             "`decoyd_events` (hosts/decoyd/events) has no row in the Layers table"),
        ]
        for what, targets, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.problems(targets), [expected])

    def test_a_missing_folder_and_a_name_that_is_no_target_are_reported(self):
        table = TABLE.replace("| `korvane` |\n| decoyd", "| `korvane`, `decoy_sotre` |\n| decoyd")
        problems = self.problems(build(), table, EXISTING - {"framework/posix/"})
        self.assertEqual(problems, [
            "framework: the folder `framework/posix/` does not exist",
            "record store (`decoy_store`): the table names `decoy_sotre`, which is no target",
        ])

    def test_a_table_without_its_columns_is_refused(self):
        with self.assertRaises(ValueError):
            check_layers.parse_table(TABLE.replace("| Uses |", "| Needs |", 1))

    def test_targets_are_read_from_the_lines_cmake_writes(self):
        text = ("decoy_store\tSTATIC_LIBRARY\tstore\tkorvane;::@(0x1);qmt;::@\t"
                "store/a.cpp;../elsewhere/b.cpp\n")
        self.assertEqual(check_layers.read_targets(text), {
            "decoy_store": {"type": "STATIC_LIBRARY", "folder": "store",
                            "links": ["korvane", "qmt"], "sources": ["store/a.cpp"]}})


if __name__ == "__main__":
    unittest.main()
