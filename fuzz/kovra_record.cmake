tavik_fuzzer(kovra_record DEPS kovra_table)
