tavik_fuzzer(catalog_decode DEPS kovra_catalog)
