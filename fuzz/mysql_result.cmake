tavik_fuzzer(mysql_result DEPS tavik_connect)
