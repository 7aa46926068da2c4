// The SQLite library that the SQLite ODBC driver loads into this process.
#pragma once

// SQLite counts every allocation of every connection under one process-wide
// lock unless told otherwise before its first connection; with history reads
// on several threads that lock, not the reads, sets the pace. Turns the
// counting off when the library is installed (nothing to do when it is not).
// The count feeds only SQLite's memory statistics and soft heap limit, which
// the driver does not use. Called before the first connection of the process.
void StopSqliteAllocationCount();
