#pragma once

// A map that keeps its keys in insertion order: the persisted maps of the records are written back in the
// order they were read or filled, and that order is part of the file formats.

#include <QHash>
#include <initializer_list>
#include <utility>
#include <vector>

namespace mossgate {

template <typename K, typename V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items) {
        for (const auto& [key, value] : items) {
            insert_or_assign(key, value);
        }
    }

    qsizetype size() const { return static_cast<qsizetype>(items_.size()); }
    bool empty() const { return items_.empty(); }
    bool isEmpty() const { return items_.empty(); }
    void clear() {
        items_.clear();
        index_.clear();
    }

    bool contains(const K& key) const { return index_.contains(key); }

    const V* find(const K& key) const {
        const auto it = index_.constFind(key);
        return it == index_.cend() ? nullptr : &items_[static_cast<std::size_t>(*it)].second;
    }
    V* find(const K& key) {
        const auto it = index_.constFind(key);
        return it == index_.cend() ? nullptr : &items_[static_cast<std::size_t>(*it)].second;
    }

    V value(const K& key, const V& fallback = V{}) const {
        const V* found = find(key);
        return found ? *found : fallback;
    }

    // A new key goes to the end; an existing key keeps its place and takes the new value.
    void insert_or_assign(const K& key, V value) {
        if (V* found = find(key)) {
            *found = std::move(value);
            return;
        }
        index_.insert(key, static_cast<qsizetype>(items_.size()));
        items_.emplace_back(key, std::move(value));
    }

    V& operator[](const K& key) {
        if (V* found = find(key)) {
            return *found;
        }
        index_.insert(key, static_cast<qsizetype>(items_.size()));
        items_.emplace_back(key, V{});
        return items_.back().second;
    }

    bool remove(const K& key) {
        const auto it = index_.constFind(key);
        if (it == index_.cend()) {
            return false;
        }
        items_.erase(items_.begin() + *it);
        _reindex();
        return true;
    }

    // Keeps the members for which keep(key, value) is true, in their order.
    template <typename Pred>
    void retain(Pred keep) {
        std::vector<value_type> kept;
        kept.reserve(items_.size());
        for (auto& item : items_) {
            if (keep(std::as_const(item.first), std::as_const(item.second))) {
                kept.push_back(std::move(item));
            }
        }
        items_ = std::move(kept);
        _reindex();
    }

    std::vector<K> keys() const {
        std::vector<K> result;
        result.reserve(items_.size());
        for (const auto& item : items_) {
            result.push_back(item.first);
        }
        return result;
    }

    const_iterator begin() const { return items_.cbegin(); }
    const_iterator end() const { return items_.cend(); }

    // Equal when they hold the same keys with equal values; the order does not count.
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        if (a.items_.size() != b.items_.size()) {
            return false;
        }
        for (const auto& [key, value] : a.items_) {
            const V* other = b.find(key);
            if (!other || !(*other == value)) {
                return false;
            }
        }
        return true;
    }

private:
    void _reindex() {
        index_.clear();
        for (std::size_t i = 0; i < items_.size(); ++i) {
            index_.insert(items_[i].first, static_cast<qsizetype>(i));
        }
    }

    std::vector<value_type> items_;
    QHash<K, qsizetype> index_;
};

}  // namespace mossgate
