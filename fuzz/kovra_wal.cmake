tavik_fuzzer(kovra_wal DEPS kovra_storage)
