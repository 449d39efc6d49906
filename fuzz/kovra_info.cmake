tavik_fuzzer(kovra_info DEPS kovra_storage)
