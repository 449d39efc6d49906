# Sourced by test.sh and sanitize.sh: the tests that run scripts (the fixtures, the connectors'
# and Kovra's scripts, the served examples and the manual's), which run once more on the
# interpreter's plain path alone: the fast paths must change nothing a script prints
# (src/interp/lowered.h).
SCRIPT_TESTS='^(Scripts/|Import\.|Kovra[A-Za-z]*\.|MySQLTest\.|PostgresTest\.|Docs|Examples|NotesApp|TextSums\.|GlobalCalls\.|LazyMethods\.|ModuleCalls\.)'
# Left out: a test of when memory is given back, which the fast paths may change. With them off,
# a library object's methods are made with the object (MethodTable::MayWait), each holding it,
# so every query builder and result is in a cycle that only the run's end breaks; the tree
# walker itself keeps nothing (with the fast paths on, a function that cannot be lowered frees
# them as it goes).
SCRIPT_MEMORY_TESTS='^KovraScript\.ResultsOfALoopOfInsertsAreFreedAsTheyGo$'
