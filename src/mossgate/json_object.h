#pragma once

// The object type of the program's JSON values: members in insertion order (part of every file format), found
// through a hash index, so that parsing, building and reading an object cost time linear in its size even for
// the largest answers. nlohmann::ordered_map searches its list for every member, which makes those quadratic.

#include <QByteArrayView>
#include <QHashFunctions>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mossgate {

// Shaped as nlohmann::basic_json expects of its ObjectType: the parameters it passes, the member types and
// operations it calls, iterators over pairs with a constant key and a changeable value. Keys are texts.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObject {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using allocator_type = Allocator;
    using Container = std::vector<value_type, Allocator>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;
    using difference_type = typename Container::difference_type;
    using reference = value_type&;
    using const_reference = const value_type&;
    // Transparent, so basic_json looks members up by any text-like key without making a Key first.
    using key_compare = std::equal_to<>;

    JsonObject() = default;
    explicit JsonObject(const Allocator& alloc) : items_(alloc) {}
    template <class It>
    JsonObject(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
        insert(first, last);
    }
    JsonObject(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
        insert(init.begin(), init.end());
    }

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }

    bool empty() const noexcept { return items_.empty(); }
    size_type size() const noexcept { return items_.size(); }
    size_type max_size() const noexcept { return std::numeric_limits<Slot>::max() - 1; }
    // basic_json takes an object with capacity() for one whose members move when it grows.
    size_type capacity() const noexcept { return items_.capacity(); }
    void reserve(size_type count) { items_.reserve(count); }

    void clear() noexcept {
        items_.clear();
        slots_.clear();
    }

    // Adds `key` with a value made of `args` at the end, unless the key is there already: then nothing
    // changes and the existing member is returned.
    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        if (const auto found = _position(as_view(key)); found != npos) {
            return {items_.begin() + static_cast<difference_type>(found), false};
        }
        if (items_.size() >= max_size()) {
            throw std::length_error("JSON object too large");
        }
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        _index_last();
        return {std::prev(items_.end()), true};
    }

    std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
    std::pair<iterator, bool> insert(value_type&& value) {
        // The key of a pair is constant and cannot be moved out; the value can.
        return emplace(value.first, std::move(value.second));
    }
    template <class InputIt>
        requires std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                       std::input_iterator_tag>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first) {
            emplace((*first).first, (*first).second);
        }
    }

    template <class K>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key)).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    template <class K>
    T& at(const K& key) {
        const auto found = _position(as_view(key));
        if (found == npos) {
            throw std::out_of_range("key not found");
        }
        return items_[found].second;
    }
    template <class K>
    const T& at(const K& key) const {
        const auto found = _position(as_view(key));
        if (found == npos) {
            throw std::out_of_range("key not found");
        }
        return items_[found].second;
    }

    template <class K>
    iterator find(const K& key) {
        const auto found = _position(as_view(key));
        return found == npos ? items_.end() : items_.begin() + static_cast<difference_type>(found);
    }
    template <class K>
    const_iterator find(const K& key) const {
        const auto found = _position(as_view(key));
        return found == npos ? items_.end() : items_.begin() + static_cast<difference_type>(found);
    }

    template <class K>
    size_type count(const K& key) const {
        return _position(as_view(key)) == npos ? 0 : 1;
    }

    // Removing keeps the order of the other members; it costs time linear in the object's size.
    template <class K>
        requires(!std::is_convertible_v<const K&, const_iterator>)
    size_type erase(const K& key) {
        const auto found = _position(as_view(key));
        if (found == npos) {
            return 0;
        }
        const auto at = items_.cbegin() + static_cast<difference_type>(found);
        erase(at, std::next(at));
        return 1;
    }
    iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(const_iterator first, const_iterator last) {
        const auto offset = first - items_.cbegin();
        if (first == last) {
            return items_.begin() + offset;
        }
        // Constant keys rule out shifting the members in place: the kept ones are moved to a new list.
        Container kept(items_.get_allocator());
        kept.reserve(items_.size() - static_cast<size_type>(last - first));
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it < first || it >= last) {
                kept.emplace_back(std::move(*it));
            }
        }
        items_.swap(kept);
        _rebuild_index();
        return items_.begin() + offset;
    }

    void swap(JsonObject& other) noexcept {
        items_.swap(other.items_);
        slots_.swap(other.slots_);
    }

    // Members and their order count, as for the list that the object is.
    friend bool operator==(const JsonObject& a, const JsonObject& b) { return a.items_ == b.items_; }
    friend auto operator<=>(const JsonObject& a, const JsonObject& b) { return a.items_ <=> b.items_; }

private:
    // A slot holds a member's position plus one; zero marks a free slot.
    using Slot = std::uint32_t;
    static constexpr size_type npos = static_cast<size_type>(-1);
    // Small objects, the vast majority, are searched in order: an index would cost more than it saves.
    static constexpr size_type INDEX_FROM = 16;

    using View = std::basic_string_view<typename Key::value_type>;

    template <class K>
    static View as_view(const K& key) {
        return View(key);
    }

    static std::size_t hash_of(View key) {
        // Qt's hash is seeded per process, so keys chosen by a remote party cannot all be made to collide.
        return qHash(QByteArrayView(reinterpret_cast<const char*>(key.data()),
                                    static_cast<qsizetype>(key.size() * sizeof(typename View::value_type))),
                     QHashSeed::globalSeed());
    }

    size_type _position(View key) const {
        if (slots_.empty()) {
            for (size_type i = 0; i < items_.size(); ++i) {
                if (View(items_[i].first) == key) {
                    return i;
                }
            }
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash_of(key) & mask;; at = (at + 1) & mask) {
            const Slot slot = slots_[at];
            if (slot == 0) {
                return npos;
            }
            if (View(items_[slot - 1].first) == key) {
                return slot - 1;
            }
        }
    }

    void _place(size_type position) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash_of(View(items_[position].first)) & mask;
        while (slots_[at] != 0) {
            at = (at + 1) & mask;
        }
        slots_[at] = static_cast<Slot>(position + 1);
    }

    // Keeps at least twice as many slots as members, so that a search meets a free slot soon.
    void _index_last() {
        if (items_.size() < INDEX_FROM) {
            return;
        }
        if (slots_.size() < 2 * items_.size()) {
            _rebuild_index();
            return;
        }
        _place(items_.size() - 1);
    }

    void _rebuild_index() {
        slots_.clear();
        if (items_.size() < INDEX_FROM) {
            slots_.shrink_to_fit();
            return;
        }
        std::size_t count = 2 * INDEX_FROM;
        while (count < 4 * items_.size()) {
            count *= 2;
        }
        slots_.assign(count, 0);
        for (size_type i = 0; i < items_.size(); ++i) {
            _place(i);
        }
    }

    Container items_;
    std::vector<Slot> slots_;
};

}  // namespace mossgate
