tavik_fuzzer(kovra_header DEPS kovra_storage)
