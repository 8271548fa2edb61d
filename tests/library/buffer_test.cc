// The growable buffer: storage rules, growth, failure and the content operations.
#include "failmalloc.h"
#include "zelk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using zelk_test::failing_allocator;

// Exercises a growable byte buffer that starts in caller storage or on the heap and moves to a
// larger heap block when an append does not fit. Tests set up a buffer, run operations on it, then
// compare its bytes through this helper and its invariants through expect_sound. The helper copies
// by length, so embedded zeros count. Scoped failing allocators make chosen allocations fail, to
// show that contents survive and that the alloc_failed flag stays set until the next init.
std::string contents(const zelk_buffer &b)
{
	return std::string(b.data, b.length);
}

// Every operation leaves the NUL at data[length] and stays within the capacity.
void expect_sound(const zelk_buffer &b)
{
	// A fatal failure leaves only this helper, not the calling test; it keeps the lines below from
	// reading through a null pointer.
	ASSERT_NE(b.data, nullptr);
	// Capacity does not count the NUL, so length equal to capacity is a full but valid buffer.
	EXPECT_LE(b.length, b.capacity);
	EXPECT_EQ(b.data[b.length], 0);
}

TEST(Buffer, CallerStorageMovesToTheHeapOnFirstGrowth)
{
	char storage[16];
	zelk_buffer b;
	ASSERT_EQ(zelk_buffer_init(&b, storage, sizeof(storage)), 0);
	EXPECT_EQ(b.data, storage);
	// One of the 16 bytes is kept for the NUL.
	EXPECT_EQ(b.capacity, 15u);
	EXPECT_EQ(b.length, 0u);
	EXPECT_FALSE(b.owns_data);
	EXPECT_FALSE(b.owns_record);
	EXPECT_FALSE(b.alloc_failed);

	{
		// Used with 0 it only counts. Filling the buffer to exactly its capacity must not
		// allocate.
		failing_allocator counter(0);
		EXPECT_EQ(zelk_buffer_memcat(&b, "0123456789abcde", 15), 15u);
		EXPECT_EQ(counter.allocations(), 0);
	}
	EXPECT_EQ(b.data, storage);

	EXPECT_EQ(zelk_buffer_memcat(&b, "f", 1), 16u);
	EXPECT_NE(b.data, storage);
	EXPECT_TRUE(b.owns_data);
	EXPECT_EQ(b.capacity, 31u); // 1 + 2 x 15
	EXPECT_EQ(contents(b), "0123456789abcdef");
	expect_sound(b);
	// the storage keeps what it held when the buffer left it
	EXPECT_STREQ(storage, "0123456789abcde");
	zelk_buffer_deinit(&b);
	EXPECT_EQ(b.data, nullptr);

	// a caller-storage buffer is left untouched by deinit and free_data
	zelk_buffer_init(&b, storage, sizeof(storage));
	zelk_buffer_strcpy(&b, "abc");
	zelk_buffer_free_data(&b);
	zelk_buffer_deinit(&b);
	// Deinit sets data to null only for storage the buffer owns; here the pointer, the capacity
	// and the text stay as they were.
	EXPECT_EQ(b.data, storage);
	EXPECT_EQ(b.capacity, 15u);
	EXPECT_STREQ(storage, "abc");
}

TEST(Buffer, HeapStorage)
{
	struct {
		// For heap storage a non-zero size is the usable capacity itself, with the NUL on top,
		// whereas caller storage of 10 bytes would give 9. Size 0 selects the default of 127.
		char *storage;
		size_t size, capacity;
	} cases[] = {{nullptr, 0, 127}, {nullptr, 10, 10}, {nullptr, 1, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		zelk_buffer b;
		ASSERT_EQ(zelk_buffer_init(&b, c.storage, c.size), 0);
		EXPECT_TRUE(b.owns_data);
		EXPECT_EQ(b.capacity, c.capacity);
		expect_sound(b);
		zelk_buffer_deinit(&b);
	}
	// storage with size 0 means the heap as well
	char storage[4];
	zelk_buffer b;
	ASSERT_EQ(zelk_buffer_init(&b, storage, 0), 0);
	EXPECT_NE(b.data, storage);
	EXPECT_EQ(b.capacity, 127u);
	zelk_buffer_free_data(&b);
	EXPECT_EQ(b.data, nullptr);
	EXPECT_EQ(b.capacity, 0u);
	EXPECT_FALSE(b.owns_data);
	zelk_buffer_deinit(&b);

	// Here the record is on the heap too. Freeing takes the address of the pointer and clears it,
	// which makes the second call below a harmless no-op.
	zelk_buffer *p = zelk_buffer_alloc(0);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(p->owns_record);
	EXPECT_TRUE(p->owns_data);
	EXPECT_EQ(p->capacity, 127u);
	zelk_buffer_strcat(p, "x");
	zelk_buffer_free(&p);
	EXPECT_EQ(p, nullptr);
	zelk_buffer_free(&p);
	zelk_buffer_free(nullptr);
}

TEST(Buffer, InitialAllocationFails)
{
	zelk_buffer b;
	{
		// The first allocation in this scope fails. The scope ends before the checks, so later
		// growth can succeed.
		failing_allocator fa(1);
		EXPECT_EQ(zelk_buffer_init(&b, nullptr, 0), ZELK_E_NO_MEMORY);
	}
	// an empty buffer that still works, and that remembers the failure
	ASSERT_NE(b.data, nullptr);
	EXPECT_STREQ(b.data, "");
	EXPECT_EQ(b.length, 0u);
	EXPECT_EQ(b.capacity, 0u);
	EXPECT_TRUE(b.alloc_failed);
	// At capacity 0 only the NUL exists. Operations that add nothing must work without growing,
	// and the strcat after them must obtain a real block.
	zelk_buffer_reset(&b);
	EXPECT_EQ(zelk_buffer_memcat(&b, "", 0), 0u);
	EXPECT_EQ(zelk_buffer_printf_append(&b, "%s", ""), 0u);
	EXPECT_STREQ(zelk_buffer_trim(&b), "");
	EXPECT_EQ(zelk_buffer_strcat(&b, "abc"), 3u);
	EXPECT_STREQ(b.data, "abc");
	// A later success does not clear the flag, so a caller can run a series of appends and check
	// once at the end.
	EXPECT_TRUE(b.alloc_failed);
	zelk_buffer_deinit(&b);
	{
		failing_allocator fa(1);
		EXPECT_EQ(zelk_buffer_init(&b, nullptr, 16), ZELK_E_NO_MEMORY);
	}
	// After a failed init, reserving room explicitly is another way back to a working buffer.
	EXPECT_EQ(zelk_buffer_ensure_capacity(&b, 10), 0);
	EXPECT_EQ(zelk_buffer_printf(&b, "%d", 42), 2u);
	EXPECT_STREQ(b.data, "42");
	zelk_buffer_deinit(&b);
	{
		failing_allocator fa(1);
		EXPECT_EQ(zelk_buffer_init(&b, nullptr, 16), ZELK_E_NO_MEMORY);
	}
	zelk_buffer_deinit(&b); // nothing of its own to free
	EXPECT_EQ(zelk_buffer_init(&b, nullptr, 0), 0);
	// Init starts the flag afresh; deinit and a new init are what bring a buffer back to a clean
	// state.
	EXPECT_FALSE(b.alloc_failed);
	zelk_buffer_deinit(&b);

	// either allocation of a record: nothing is left behind
	long n = zelk_test::for_each_failing_allocation([](long) {
		zelk_buffer *p = zelk_buffer_alloc(16);
		// Null is the expected result whenever one of the two allocations fails; the requested
		// capacity is checked only on success.
		if (p) {
			EXPECT_EQ(p->capacity, 16u);
			zelk_buffer_free(&p);
		}
	});
	// The two are the record and its data block.
	EXPECT_EQ(n, 2);
}

TEST(Buffer, GrowthIsExact)
{
	zelk_buffer b;
	zelk_buffer_init(&b, nullptr, 10);
	zelk_buffer_memset(&b, 'a', 8);
	EXPECT_EQ(b.capacity, 10u);
	// 8 + 5 = 13 does not fit in 10, so the new capacity is the appended size plus twice the old
	// capacity.
	zelk_buffer_memcat(&b, "12345", 5);
	EXPECT_EQ(b.capacity, 25u); // 5 + 2 x 10
	// The length becomes 113, beyond 25, so the same rule applies again.
	zelk_buffer_memset_append(&b, 'b', 100);
	EXPECT_EQ(b.capacity, 150u); // 100 + 2 x 25
	EXPECT_EQ(contents(b), std::string(8, 'a') + "12345" + std::string(100, 'b'));
	expect_sound(b);

	// ensure_capacity asks for exactly what it is given, and never shrinks
	EXPECT_EQ(zelk_buffer_ensure_capacity(&b, 151), 0);
	EXPECT_EQ(b.capacity, 151u);
	EXPECT_EQ(zelk_buffer_ensure_capacity(&b, 20), 0);
	EXPECT_EQ(b.capacity, 151u);
	EXPECT_EQ(b.length, 113u);
	zelk_buffer_deinit(&b);

	char storage[8];
	zelk_buffer_init(&b, storage, sizeof(storage));
	zelk_buffer_strcpy(&b, "abc");
	// Eight bytes of storage hold 7 characters, so a request for 7 fits in place, while 8 forces
	// the move to the heap without any doubling.
	EXPECT_EQ(zelk_buffer_ensure_capacity(&b, 7), 0);
	EXPECT_EQ(b.data, storage);
	EXPECT_EQ(zelk_buffer_ensure_capacity(&b, 8), 0);
	EXPECT_NE(b.data, storage);
	EXPECT_EQ(b.capacity, 8u);
	EXPECT_EQ(contents(b), "abc");
	expect_sound(b);
	zelk_buffer_deinit(&b);
	// A null buffer counts as success here, not as an error.
	EXPECT_EQ(zelk_buffer_ensure_capacity(nullptr, 8), 0);
}

TEST(Buffer, FailedGrowthKeepsContents)
{
	using op_fn = void (*)(zelk_buffer *);
	// Each append must report the old length of 3 when it cannot grow, which is how a caller sees
	// that nothing was added. Only ensure_capacity returns an error code.
	const struct {
		const char *name;
		op_fn op;
	} ops[] = {
		{"memcat", [](zelk_buffer *b) { EXPECT_EQ(zelk_buffer_memcat(b, "0123456789", 10), 3u); }},
		{"strcat", [](zelk_buffer *b) { EXPECT_EQ(zelk_buffer_strcat(b, "0123456789"), 3u); }},
		{"memset_append",
		 [](zelk_buffer *b) { EXPECT_EQ(zelk_buffer_memset_append(b, 'x', 10), 3u); }},
		{"bufcat", [](zelk_buffer *b) { EXPECT_EQ(zelk_buffer_bufcat(b, b), 3u); }},
		{"printf_append",
		 [](zelk_buffer *b) { EXPECT_EQ(zelk_buffer_printf_append(b, "%s", "0123456789"), 3u); }},
		{"ensure_capacity",
		 [](zelk_buffer *b) { EXPECT_EQ(zelk_buffer_ensure_capacity(b, 100), ZELK_E_NO_MEMORY); }},
	};
	// Heap size 4 and caller storage of 5 both give capacity 4. With "abc" inside, one character
	// is free and every operation in the table has to allocate.
	for (bool on_heap : {false, true})
		for (const auto &o : ops) {
			SCOPED_TRACE(std::string(o.name) + (on_heap ? " on the heap" : " in caller storage"));
			char storage[5];
			zelk_buffer b;
			if (on_heap)
				zelk_buffer_init(&b, nullptr, 4);
			else
				zelk_buffer_init(&b, storage, sizeof(storage));
			zelk_buffer_strcpy(&b, "abc");
			char *data = b.data;
			size_t capacity = b.capacity;
			{
				failing_allocator fa(1);
				o.op(&b);
				// Proves that the operation really reached the failing allocation; otherwise the
				// checks below could pass without testing anything.
				EXPECT_TRUE(fa.failed());
			}
			EXPECT_TRUE(b.alloc_failed);
			EXPECT_EQ(b.data, data);
			EXPECT_EQ(b.capacity, capacity);
			EXPECT_EQ(contents(b), "abc");
			expect_sound(b);

			// a later append grows again; the flag stays until the next init
			EXPECT_EQ(zelk_buffer_strcat(&b, "0123456789"), 13u);
			EXPECT_EQ(contents(b), "abc0123456789");
			EXPECT_TRUE(b.alloc_failed);
			zelk_buffer_deinit(&b);
		}
}

TEST(Buffer, ContentOperations)
{
	using op_fn = size_t (*)(zelk_buffer *);
	// Built by hand with length 2, capacity 2 and no ownership flags. It is static so that the
	// lambdas can use it without a capture, which they need to convert to plain function pointers.
	static const zelk_buffer other = {const_cast<char *>("XY"), 2, 2, 0, 0, 0};
	// Each operation starts from "abc" and returns the resulting length, which is compared with
	// the size of the expected string. Expected values containing zeros are built with an explicit
	// length, since a literal would stop at the first one.
	const struct {
		const char *name;
		op_fn op;
		std::string expected;
	} cases[] = {
		{"memcat", [](zelk_buffer *b) { return zelk_buffer_memcat(b, "de", 2); }, "abcde"},
		{"memcat NULL", [](zelk_buffer *b) { return zelk_buffer_memcat(b, nullptr, 4); },
		 std::string("abc\0\0\0\0", 7)},
		{"memcat 0", [](zelk_buffer *b) { return zelk_buffer_memcat(b, "de", 0); }, "abc"},
		{"memcpy", [](zelk_buffer *b) { return zelk_buffer_memcpy(b, "de", 2); }, "de"},
		{"memcpy NULL", [](zelk_buffer *b) { return zelk_buffer_memcpy(b, nullptr, 2); },
		 std::string(2, 0)},
		{"strcat", [](zelk_buffer *b) { return zelk_buffer_strcat(b, "de"); }, "abcde"},
		{"strcat NULL", [](zelk_buffer *b) { return zelk_buffer_strcat(b, nullptr); }, "abc"},
		{"strcpy", [](zelk_buffer *b) { return zelk_buffer_strcpy(b, "de"); }, "de"},
		{"strcpy NULL", [](zelk_buffer *b) { return zelk_buffer_strcpy(b, nullptr); }, ""},
		{"bufcat", [](zelk_buffer *b) { return zelk_buffer_bufcat(b, &other); }, "abcXY"},
		{"bufcat NULL", [](zelk_buffer *b) { return zelk_buffer_bufcat(b, nullptr); }, "abc"},
		{"bufcpy", [](zelk_buffer *b) { return zelk_buffer_bufcpy(b, &other); }, "XY"},
		{"bufcpy NULL", [](zelk_buffer *b) { return zelk_buffer_bufcpy(b, nullptr); }, ""},
		{"memset_append", [](zelk_buffer *b) { return zelk_buffer_memset_append(b, 'z', 3); },
		 "abczzz"},
		{"memset", [](zelk_buffer *b) { return zelk_buffer_memset(b, 'z', 3); }, "zzz"},
		{"reset",
		 [](zelk_buffer *b) {
			 // Reset returns nothing, so the lambda hands back the length itself to fit the table.
			 zelk_buffer_reset(b);
			 return b->length;
		 },
		 ""},
		{"printf", [](zelk_buffer *b) { return zelk_buffer_printf(b, "%s", ""); }, ""},
		{"printf_append", [](zelk_buffer *b) { return zelk_buffer_printf_append(b, "de"); }, "abcde"},
		{"printf NULL", [](zelk_buffer *b) { return zelk_buffer_printf(b, nullptr); }, ""},
		{"printf_append NULL",
		 [](zelk_buffer *b) {
			 EXPECT_EQ(zelk_buffer_printf_append(b, nullptr), 0u); // appends nothing, returns 0
			 return b->length;
		 },
		 "abc"},
		// the buffer itself and memory inside its own data
		{"bufcat self", [](zelk_buffer *b) { return zelk_buffer_bufcat(b, b); }, "abcabc"},
		{"bufcpy self", [](zelk_buffer *b) { return zelk_buffer_bufcpy(b, b); }, "abc"},
		{"memcat inside", [](zelk_buffer *b) { return zelk_buffer_memcat(b, b->data + 1, 2); },
		 "abcbc"},
		{"memcpy inside", [](zelk_buffer *b) { return zelk_buffer_memcpy(b, b->data + 1, 2); }, "bc"},
		{"strcat self", [](zelk_buffer *b) { return zelk_buffer_strcat(b, b->data); }, "abcabc"},
		{"strcpy inside", [](zelk_buffer *b) { return zelk_buffer_strcpy(b, b->data + 2); }, "c"},
	};
	// each operation once where it must grow (caller storage of 4 bytes) and once where it fits
	for (size_t size : {4, 16})
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(size));
			char storage[16];
			zelk_buffer b;
			// Size 4 gives capacity 3, which "abc" fills completely, so appending even one byte
			// must move the data. The array is larger than that, but only the size passed here
			// counts.
			zelk_buffer_init(&b, storage, size);
			zelk_buffer_strcpy(&b, "abc");
			EXPECT_EQ(c.op(&b), c.expected.size());
			EXPECT_EQ(contents(b), c.expected);
			expect_sound(b);
			zelk_buffer_deinit(&b);
		}

	// a NULL buffer does nothing
	EXPECT_EQ(zelk_buffer_memcat(nullptr, "a", 1), 0u);
	EXPECT_EQ(zelk_buffer_memcpy(nullptr, "a", 1), 0u);
	EXPECT_EQ(zelk_buffer_strcat(nullptr, "a"), 0u);
	EXPECT_EQ(zelk_buffer_strcpy(nullptr, "a"), 0u);
	EXPECT_EQ(zelk_buffer_bufcat(nullptr, &other), 0u);
	EXPECT_EQ(zelk_buffer_bufcpy(nullptr, &other), 0u);
	EXPECT_EQ(zelk_buffer_memset_append(nullptr, 'a', 1), 0u);
	EXPECT_EQ(zelk_buffer_memset(nullptr, 'a', 1), 0u);
	EXPECT_EQ(zelk_buffer_trim(nullptr), nullptr);
	zelk_buffer_reset(nullptr);
	zelk_buffer_free_data(nullptr);
}

TEST(Buffer, SelfAppendOnTheHeapMovesTheBlock)
{
	// a source inside the block must be read after the block has moved
	zelk_buffer b;
	// "wxyz" fills this block exactly, so the first self-append already has to grow.
	zelk_buffer_init(&b, nullptr, 4);
	zelk_buffer_strcpy(&b, "wxyz");
	// The length doubles from 4 to 256. By the growth rule the capacity goes 4, 12, 32, 96, 256,
	// so the appends at lengths 16 and 128 just fit, and both the moving and the in-place path are
	// taken.
	for (int i = 0; i < 6; i++)
		zelk_buffer_bufcat(&b, &b);
	EXPECT_EQ(b.length, 4u << 6);
	for (size_t i = 0; i < b.length; i += 4)
		ASSERT_EQ(memcmp(b.data + i, "wxyz", 4), 0) << i;
	// Appends 255 bytes to a full buffer of 256, reading from one byte past the start, so the
	// source offset must be carried over to the new block. The copy begins at 256 with "xyzw".
	zelk_buffer_memcat(&b, b.data + 1, b.length - 1);
	EXPECT_EQ(b.length, (4u << 7) - 1);
	EXPECT_EQ(memcmp(b.data + (4u << 6), "xyzw", 4), 0);
	expect_sound(b);
	zelk_buffer_deinit(&b);
}

TEST(Buffer, Trim)
{
	// Only the six ASCII whitespace characters are stripped, and only at the ends. Bytes 0x85 and
	// 0xA0, which count as spaces in Latin-1, must stay, as they may be part of a UTF-8 character.
	struct {
		const char *in, *out;
	} cases[] = {
		{"  ab c \t\r\n", "ab c"},
		{"", ""},
		{" \t\n\v\f\r", ""},
		{"x", "x"},
		{"\v\fx\f\v", "x"},
		{"\x85"
		 "a\xa0",
		 "\x85"
		 "a\xa0"},
		{"a  b", "a  b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char storage[32];
		zelk_buffer b;
		zelk_buffer_init(&b, storage, sizeof(storage));
		zelk_buffer_strcpy(&b, c.in);
		// Trimming shifts the text to the start of the storage instead of moving the data pointer,
		// which a later free or growth relies on.
		EXPECT_EQ(zelk_buffer_trim(&b), storage);
		EXPECT_EQ(contents(b), c.out);
		expect_sound(b);
	}
}

} // namespace
