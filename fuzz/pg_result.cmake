tavik_fuzzer(pg_result DEPS tavik_connect)
