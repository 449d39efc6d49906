tavik_fuzzer(kovql_parse DEPS kovra_catalog)
