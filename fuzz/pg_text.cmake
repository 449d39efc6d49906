tavik_fuzzer(pg_text DEPS tavik_connect)
