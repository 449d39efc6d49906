tavik_fuzzer(image_decode DEPS tavik_image)
