tavik_fuzzer(web_request DEPS tavik_web)
