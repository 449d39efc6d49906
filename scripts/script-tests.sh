# Sourced by test.sh and sanitize.sh: the tests that run scripts (the fixtures, the connectors'
# and Kovra's scripts, the served examples and the manual's), which run once more on the
# interpreter's plain path alone: the fast paths must change nothing a script prints
# (src/interp/lowered.h).
SCRIPT_TESTS='^(Scripts/|Import\.|Kovra[A-Za-z]*\.|MySQLTest\.|PostgresTest\.|Docs|Examples|NotesApp|TextSums\.|GlobalCalls\.|LazyMethods\.|ModuleCalls\.)'
# Left out: a test of when memory is given back, which the fast paths may change (the plain tree
# keeps a loop's results until the run ends).
SCRIPT_MEMORY_TESTS='^KovraScript\.ResultsOfALoopOfInsertsAreFreedAsTheyGo$'
