tavik_fuzzer(parse_temporal DEPS kovra_catalog)
