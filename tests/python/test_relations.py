"""Exact relations of the kinds real tables hold, found and kept in every
synthetic row: monotone pairs beside a target, sums kept in range, keys of
many values, affine relations, orderings, pairs of keys, calendar labels,
keys with missing cells and declared relations on any kind of column."""

import numpy as np
import pandas as pd
import pytest

import glem
from glem import relations


def found(table, **options) -> list[str]:
    return sorted(map(str, relations.find_relations(table, **options)))


@pytest.fixture(scope="module")
def wages():
    """A wage and its logarithm beside a few other columns."""
    rng = np.random.default_rng(1)
    n = 600
    age = rng.integers(18, 80, n)
    wage = np.exp(3.5 + 0.01 * age + rng.normal(0, 0.3, n))
    return pd.DataFrame({"age": age, "logwage": np.log(wage), "wage": wage,
                         "sector": np.array(["a", "b", "c"])[rng.integers(0, 3, n)]})


@pytest.mark.parametrize("target", [None, "wage"])
def test_a_monotone_pair_is_found_and_holds_exactly_with_and_without_a_target(wages, target):
    if target is not None:
        pytest.importorskip("sklearn")
    leader = target or "logwage"
    follower = "logwage" if leader == "wage" else "wage"
    assert found(wages, target=target) == [f"{leader} -> {follower}"]
    synthetic = glem.expand(wages, 400, target=target, random_state=2)
    np.testing.assert_array_equal(np.log(synthetic.wage), synthetic.logwage)
    assert synthetic.wage.between(wages.wage.min(), wages.wage.max()).all()


@pytest.fixture(scope="module")
def bikes():
    """Hourly counts whose total is the sum of two parts, never both large:
    parts drawn within their ranges reach totals the table never has."""
    rng = np.random.default_rng(2)
    n = 4000
    hour = rng.integers(0, 24, n)
    casual = rng.integers(0, 100, n)
    registered = rng.integers(0, 200, n) + 200 * ((hour == 8) | (hour == 17))
    kept = casual + registered <= 300
    return pd.DataFrame({"hour": hour, "temp": rng.normal(15, 6, n).round(1), "casual": casual,
                         "registered": registered, "bikers": casual + registered})[kept].reset_index(drop=True)


@pytest.mark.parametrize("target", [None, "bikers"])
def test_a_sum_of_whole_numbers_stays_in_its_observed_range(bikes, target):
    if target is not None:
        pytest.importorskip("sklearn")
    synthetic = glem.expand(bikes, 3000, target=target, random_state=3)
    assert (synthetic.bikers == synthetic.casual + synthetic.registered).all()
    for column in ("bikers", "casual", "registered"):
        assert synthetic[column].between(bikes[column].min(), bikes[column].max()).all(), column


def test_a_target_that_a_sum_derives_is_drawn_and_a_part_solved_for(bikes):
    pytest.importorskip("sklearn")
    plain = glem.expand(bikes, 500, random_state=4)
    drawn = glem.expand(bikes, 500, target="bikers", random_state=4)
    assert not plain.bikers.equals(drawn.bikers)
    assert (drawn.bikers == drawn.casual + drawn.registered).all()
    # The target's dependence on the hour comes through: rush hours ride most.
    rush, real_rush = drawn.hour.isin([8, 17]), bikes.hour.isin([8, 17])
    assert drawn.bikers[rush].mean() == pytest.approx(bikes.bikers[real_rush].mean(), rel=0.1)


@pytest.mark.parametrize("target", ["amount", "when_month"])
def test_a_target_a_relation_cannot_be_turned_towards_is_refused(target):
    pytest.importorskip("sklearn")
    rng = np.random.default_rng(3)
    # A price to the tenth of a cent: an amount to cents cannot give it back.
    price, qty = rng.gamma(2, 5, 300).round(3), rng.integers(1, 40, 300)
    when = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 700, 300), unit="D")
    sales = pd.DataFrame({"price": price, "qty": qty, "amount": (price * qty).round(2), "when": when,
                          "when_month": when.month})
    with pytest.raises(ValueError, match=f"the target '{target}' is computed from other columns"):
        glem.expand(sales, 10, target=target)


def test_a_key_of_many_values_determines_its_labels():
    # 20,000 ratings of 3,000 movies: a sample of rows holds most movies once.
    rng = np.random.default_rng(5)
    n_movies, n = 3000, 20_000
    movie = rng.integers(0, n_movies, n)
    title = np.array([f"Movie {i * 7919 % 10007}" for i in range(n_movies)])
    genre = np.array(["Drama", "Comedy", "Horror", "Action"])[np.arange(n_movies) % 4]
    ratings = pd.DataFrame({"movieId": movie, "title": title[movie], "genre": genre[movie],
                            "rating": rng.integers(1, 11, n) / 2})
    assert {"movieId -> title", "title -> genre"} <= set(found(ratings))
    synthetic = glem.expand(ratings, 2000, random_state=5)
    pairs = set(zip(ratings.movieId, ratings.title, ratings.genre))
    assert all(pair in pairs for pair in zip(synthetic.movieId, synthetic.title, synthetic.genre))


def test_affine_relations_with_constants_and_sums_of_many_parts_are_found_and_kept():
    rng = np.random.default_rng(6)
    n = 500
    year, month = rng.integers(1990, 2020, n), rng.integers(1, 13, n)
    parts = rng.integers(0, 5000, (n, 5))
    table = pd.DataFrame({"year": year, "month": month, "date": year + (month - 1) / 12,
                          **{f"pop{i}": parts[:, i] for i in range(5)}, "poptotal": parts.sum(axis=1),
                          "noise": rng.normal(size=n).round(3)})
    assert found(table) == ["date = year + month / 12 - 1 / 12",
                            "poptotal = pop0 + pop1 + pop2 + pop3 + pop4"]
    synthetic = glem.expand(table, 800, random_state=6)
    np.testing.assert_allclose(synthetic.date, synthetic.year + (synthetic.month - 1) / 12, atol=1e-9)
    assert (synthetic.poptotal == synthetic[[f"pop{i}" for i in range(5)]].sum(axis=1)).all()
    assert synthetic.poptotal.between(table.poptotal.min(), table.poptotal.max()).all()


def test_a_total_written_to_more_places_than_its_parts_is_their_sum_on_their_grid():
    # Payments to the cent whose total was written unrounded in some rows
    # (41630.44368423): the parts' rounding is all that separates them.
    rng = np.random.default_rng(19)
    n = 2000
    principal, interest = rng.gamma(2, 3000, n), rng.gamma(2, 400, n)
    fees = np.where(rng.random(n) < 0.05, rng.gamma(2, 10, n), 0.0)
    total = principal + interest + fees
    unrounded = rng.random(n) < 0.05
    loans = pd.DataFrame({"paid_total": np.where(unrounded, total, total.round(2)),
                          "paid_principal": principal.round(2), "paid_interest": interest.round(2),
                          "paid_late_fees": fees.round(2), "rate": rng.uniform(5, 25, n).round(2)})
    assert found(loans) == ["paid_total = paid_principal + paid_interest + paid_late_fees"]
    synthetic = glem.expand(loans, 1000, random_state=19)
    parts = synthetic[["paid_principal", "paid_interest", "paid_late_fees"]].sum(axis=1)
    np.testing.assert_allclose(synthetic.paid_total, parts, rtol=0, atol=1e-6)
    np.testing.assert_allclose(synthetic.paid_total, synthetic.paid_total.round(2), rtol=0, atol=1e-6)
    # Declared, it holds within the same rounding.
    declared = glem.expand(loans, 200, relations=["paid_total = paid_principal + paid_interest + paid_late_fees"],
                           detect_relations=False, random_state=19)
    np.testing.assert_allclose(declared.paid_total, declared[["paid_principal", "paid_interest",
                                                              "paid_late_fees"]].sum(axis=1), rtol=0, atol=1e-6)


def test_a_total_written_to_more_places_than_its_parts_is_found_with_missing_cells():
    rng = np.random.default_rng(25)
    n = 1000
    principal, interest = rng.gamma(2, 3000, n), rng.gamma(2, 400, n)
    total = np.where(rng.random(n) < 0.05, principal + interest, (principal + interest).round(2))
    unknown = rng.random(n) < 0.05
    loans = pd.DataFrame({"paid_principal": np.where(unknown, np.nan, principal.round(2)),
                          "paid_interest": interest.round(2), "paid_total": np.where(unknown, np.nan, total)})
    assert found(loans) == ["paid_total = paid_principal + paid_interest"]
    synthetic = glem.expand(loans, 500, missing="keep", random_state=25)
    assert synthetic.paid_total.isna().equals(synthetic.paid_principal.isna())
    np.testing.assert_allclose(synthetic.paid_total, synthetic.paid_principal + synthetic.paid_interest,
                               rtol=0, atol=1e-6)


def test_orderings_that_hold_in_every_row_are_kept():
    rng = np.random.default_rng(7)
    n = 400
    price = rng.gamma(4, 5, n).round(1)
    low, high = (price - rng.gamma(1, 2, n)).round(1), (price + rng.gamma(1, 3, n)).round(1)
    built = rng.integers(1900, 2010, n)
    houses = pd.DataFrame({"min_price": low, "price": price, "max_price": high, "built": built,
                           "remodelled": np.minimum(built + rng.integers(0, 40, n), 2010),
                           "rooms": rng.integers(1, 9, n)})
    assert found(houses) == ["built <= remodelled", "min_price <= price", "price <= max_price"]
    synthetic = glem.expand(houses, 1000, random_state=7)
    assert ((synthetic.min_price <= synthetic.price) & (synthetic.price <= synthetic.max_price)).all()
    assert (synthetic.built <= synthetic.remodelled).all()
    # A column a condition fixes stays; the other moves to it.
    years = sorted(houses.built.value_counts().index[:3])
    held = glem.expand(houses, 300, given={"built": years}, random_state=7)
    assert held.built.isin(years).all() and (held.built <= held.remodelled).all()


@pytest.fixture(scope="module")
def seasons():
    """Seasons whose wins and losses make the games but for ties, one
    remodelled-before-built oddity in a pair ordering, and a count (rank)
    that stays below the runs by their sizes alone."""
    rng = np.random.default_rng(13)
    n = 1500
    games = rng.choice([60, 154, 162], n, p=[0.1, 0.4, 0.5])
    ties = rng.integers(0, 3, n) * (rng.random(n) < 0.3)
    wins = rng.binomial(games - ties, rng.uniform(0.35, 0.65, n))
    runs = rng.integers(500, 900, n)
    allowed = runs - rng.integers(20, 120, n)
    # Two seasons (0.13% of rows) count more wins and losses than games.
    losses = games - ties - wins
    losses[[5, 900]] += 4
    return pd.DataFrame({"games": games, "wins": wins, "losses": losses, "rank": rng.integers(1, 9, n),
                         "runs": runs, "earned": allowed, "attendance": rng.gamma(3, 1e5, n).round()})


def test_a_sum_of_counts_at_most_another_is_found_despite_a_few_breaking_rows(seasons):
    # The rank and the earned runs stay below the runs by their sizes, and
    # reach them in no row: no sum ordering there.
    assert found(seasons) == ["earned <= runs", "wins + losses <= games"]


@pytest.mark.parametrize("given, target", [(None, None), ({"games": [60]}, None), ({"wins": [50, 60]}, None),
                                           (None, "games"), (None, "wins")])
def test_a_sum_ordering_holds_in_every_synthetic_row_and_keeps_the_bound_marginal(seasons, given, target):
    if target is not None:
        pytest.importorskip("sklearn")
    synthetic = glem.expand(seasons, 3000, given=given, target=target, random_state=13)
    assert (synthetic.wins + synthetic.losses <= synthetic.games).all()
    for column in ("games", "wins", "losses"):
        assert synthetic[column].between(seasons[column].min(), seasons[column].max()).all(), column
    if given is None and target is None:
        # The games' three season lengths keep their shares: bounds are swapped between rows, not raised.
        shares = synthetic.games.value_counts(normalize=True).sort_index()
        np.testing.assert_allclose(shares, seasons.games.value_counts(normalize=True).sort_index(), atol=0.03)
    elif given is not None:
        column, values = next(iter(given.items()))
        assert synthetic[column].isin(values).all()


def test_a_sum_of_three_counts_at_most_another_is_found_and_kept():
    # Singles, doubles and triples are at most the hits, which count home
    # runs besides (none in a fifth of the seasons); the at-bats are a
    # measure of their own.
    rng = np.random.default_rng(24)
    n = 1500
    singles, doubles, triples = rng.integers(60, 160, n), rng.integers(10, 45, n), rng.integers(0, 8, n)
    homers = rng.integers(0, 40, n) * (rng.random(n) > 0.2)
    seasons = pd.DataFrame({"singles": singles, "doubles": doubles, "triples": triples,
                            "hits": singles + doubles + triples + homers, "at_bats": rng.integers(300, 700, n)})
    assert found(seasons) == ["singles + doubles + triples <= hits"]
    for strategy in ("copula", "conditional_trees"):
        synthetic = glem.expand(seasons, 3000, strategy=strategy, random_state=24)
        assert (synthetic.singles + synthetic.doubles + synthetic.triples <= synthetic.hits).all(), strategy


def test_a_pair_ordering_that_a_few_rows_break_is_still_found_and_kept():
    rng = np.random.default_rng(14)
    built = rng.integers(1900, 2010, 2000)
    remodelled = np.minimum(built + rng.integers(0, 60, 2000), 2010)
    remodelled[17] = built[17] - 1
    houses = pd.DataFrame({"built": built, "remodelled": remodelled, "area": rng.gamma(4, 300, 2000).round()})
    assert found(houses) == ["built <= remodelled"]
    synthetic = glem.expand(houses, 2000, random_state=14)
    assert (synthetic.built <= synthetic.remodelled).all()


def test_orderings_that_share_a_bound_or_make_a_chain_all_hold():
    # A loan's principal and interest paid are each at most the total paid
    # (which has fees besides), and accounts nest: satisfactory <= open <= total.
    rng = np.random.default_rng(18)
    n = 3000
    principal, interest = rng.gamma(2, 2000, n).round(2), rng.gamma(2, 1500, n).round(2)
    total_lines = rng.integers(2, 60, n)
    open_lines = np.minimum(total_lines, rng.integers(1, 40, n))
    loans = pd.DataFrame({"principal": principal, "interest": interest,
                          "paid": (principal + interest + rng.gamma(1, 30, n) + 0.01).round(2),
                          "satisfactory": np.minimum(open_lines, rng.integers(0, 30, n)), "open": open_lines,
                          "total": total_lines})
    kept = {"interest <= paid", "principal <= paid", "satisfactory <= open", "open <= total"}
    assert kept <= set(found(loans))
    for strategy in ("copula", "conditional_trees"):
        synthetic = glem.expand(loans, 6000, strategy=strategy, random_state=18)
        for relation in kept:
            low, high = relation.split(" <= ")
            assert (synthetic[low] <= synthetic[high]).all(), (strategy, relation)


def test_a_column_fixed_by_two_others_together_is_kept():
    rng = np.random.default_rng(8)
    origins, destinations = ["EWR", "JFK", "LGA"], [f"D{i:02d}" for i in range(30)]
    distance = rng.integers(100, 3000, (3, 30))
    n = 6000
    o, d = rng.integers(0, 3, n), rng.integers(0, 30, n)
    flights = pd.DataFrame({"origin": np.array(origins)[o], "dest": np.array(destinations)[d],
                            "distance": distance[o, d], "delay": rng.normal(10, 30, n).round()})
    routes = {(a, b): c for a, b, c in zip(flights.origin, flights.dest, flights.distance)}
    # A route flown a few times on another path breaks the rule in 0.05% of the rows.
    rerouted = np.flatnonzero((o == 0) & (d == 0))[:3]
    flights.loc[rerouted, "distance"] += 7
    assert found(flights) == ["origin, dest -> distance"]
    synthetic = glem.expand(flights, 2000, random_state=8)
    assert all(routes.get((a, b)) == c for a, b, c in zip(synthetic.origin, synthetic.dest, synthetic.distance))


def test_labels_and_numbers_that_follow_a_calendar_part_are_kept():
    rng = np.random.default_rng(9)
    when = pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 400, 800), unit="D")
    table = pd.DataFrame({"when": when, "weekday": when.day_name(), "quarter": when.quarter,
                          "sales": rng.gamma(2, 40, 800).round(2)})
    assert found(table) == ["quarter = month(when)", "weekday = weekday(when)"]
    synthetic = glem.expand(table, 500, random_state=9)
    assert (synthetic.when.dt.day_name() == synthetic.weekday).all()
    assert (synthetic.when.dt.quarter == synthetic.quarter).all()


def test_year_month_and_day_columns_make_dates_in_every_synthetic_row():
    rng = np.random.default_rng(12)
    dates = pd.Timestamp("2011-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365, 2000), unit="D")
    flights = pd.DataFrame({"year": dates.year, "month": dates.month, "day": dates.day,
                            "delay": rng.gamma(2, 10, 2000).round()})
    assert found(flights) == ["day <= days_in_month(year, month)"]
    synthetic = glem.expand(flights, 3000, random_state=12)
    made = pd.to_datetime(synthetic[["year", "month", "day"]], errors="coerce")
    assert made.notna().all()


def registry(maker_of_model, rng, n=1200):
    """Planes of 40 models; ``maker_of_model(model, rng)`` gives each plane's maker."""
    model = rng.integers(0, 40, n)
    return pd.DataFrame({"model": [f"M-{m:02d}" for m in model],
                         "manufacturer": [maker_of_model(m, rng) for m in model],
                         # A measurement: rows of few whole numbers would copy real ones, and copies are redrawn.
                         "span": rng.normal(30, 5, n).round(3)})


def _spelt_two_ways(model, rng):
    # Every fourth model's maker is registered under a second spelling now and then.
    maker = ["AIRBUS", "BOEING", "EMBRAER", "CESSNA", "PIPER"][model % 5]
    return maker + " INDUSTRIE" if model % 4 == 0 and rng.random() < 0.3 else maker


def _rarely_other(model, rng):
    # A label of its own, the same for every model: no model fixes it.
    return "RARE" if rng.random() < 0.05 else "COMMON"


@pytest.mark.parametrize("maker_of_model, kept", [(_spelt_two_ways, True), (_rarely_other, False)])
def test_a_label_mostly_fixed_by_a_finer_one_keeps_the_real_pairs(maker_of_model, kept):
    planes = registry(maker_of_model, np.random.default_rng(33))
    assert ("model ~> manufacturer" in found(planes)) == kept
    if kept:
        synthetic = glem.expand(planes, 2000, random_state=33)
        real_pairs = set(zip(planes.model, planes.manufacturer))
        assert all(pair in real_pairs for pair in zip(synthetic.model, synthetic.manufacturer))
        # Each model keeps its makers' shares, not only the commonest.
        def second_spelling(table):
            spelt = table[table.model.str[2:].astype(int) % 4 == 0]
            return spelt.manufacturer.str.endswith("INDUSTRIE").mean()

        assert second_spelling(synthetic) == pytest.approx(second_spelling(planes), abs=0.05)


def test_a_clock_time_and_minutes_after_it_make_a_clock_time_past_midnight():
    # Departures written HHMM: scheduled, the delay in minutes, the actual
    # time (some after midnight, midnight written 2400), cancelled ones missing both.
    rng = np.random.default_rng(35)
    n = 1500
    scheduled = rng.integers(5 * 60, 24 * 60, n)
    delay = np.where(rng.random(n) < 0.1, rng.integers(60, 400, n), rng.integers(-15, 40, n)).astype(float)
    actual = (scheduled + delay) % 1440
    actual = np.where(actual == 0, 2400, actual // 60 * 100 + actual % 60)
    cancelled = rng.random(n) < 0.05
    flights = pd.DataFrame({"sched_dep_time": scheduled // 60 * 100 + scheduled % 60,
                            "dep_time": np.where(cancelled, np.nan, actual),
                            "dep_delay": np.where(cancelled, np.nan, delay), "seats": rng.normal(150, 30, n)})
    assert found(flights) == ["dep_time = clock(sched_dep_time + dep_delay)"]
    synthetic = glem.expand(flights, 2000, missing="keep", random_state=35)
    assert (synthetic.dep_time.isna() == synthetic.dep_delay.isna()).all() and synthetic.dep_time.isna().any()
    made = synthetic.dropna()
    minutes = (made.sched_dep_time // 100 * 60 + made.sched_dep_time % 100 + made.dep_delay) % 1440
    assert ((minutes // 60 * 100 + minutes % 60).replace(0, 2400) == made.dep_time).all()
    assert (made.dep_time % 100 < 60).all() and (made.dep_time >= 1).all()


@pytest.fixture(scope="module")
def departures():
    """Flights of a New York airport over the spring change to summer time:
    the hour of departure stored in UTC, its year, month, day and hour
    written on the local clock (a 19:00 departure on 31 March is 1 April in UTC)."""
    rng = np.random.default_rng(31)
    local = pd.Timestamp("2013-03-01") + pd.to_timedelta(rng.integers(0, 45 * 24, 3000), unit="h")
    local = local[local.hour >= 5].tz_localize("America/New_York", nonexistent="shift_forward")
    return pd.DataFrame({"year": local.year, "month": local.month, "day": local.day, "hour": local.hour,
                         "time_hour": local.tz_convert("UTC"), "delay": rng.gamma(2, 10, len(local)).round()})


def test_local_calendar_columns_of_a_utc_time_are_found_on_its_zones_clock(departures):
    zoned = 'time_hour in "America/New_York"'
    assert found(departures) == [f"day = day({zoned})", f"hour = hour({zoned})", f"month = month({zoned})"]
    synthetic = glem.expand(departures, 2000, random_state=31)
    local = synthetic.time_hour.dt.tz_convert("America/New_York")
    for part in ("year", "month", "day", "hour"):
        assert (getattr(local.dt, part) == synthetic[part]).all(), part


@pytest.mark.parametrize("text, error", [
    ('hour = hour(time_hour in "America/Nowhere")', "no time zone is named 'America/Nowhere'"),
    ('hour = hour(time_hour in "Asia/Tokyo")', r"the relation hour = hour\(time_hour in \"Asia/Tokyo\"\) does not hold"),
])
def test_a_declared_zone_that_is_unknown_or_wrong_is_refused(departures, text, error):
    with pytest.raises(ValueError, match=error):
        glem.expand(departures, 10, relations=[text])


@pytest.fixture(scope="module")
def cards():
    """Card holders who spend (a few of them nothing) and applicants
    without a card who never do; a handful of students, too few to tell
    whether their zero hours are chance."""
    rng = np.random.default_rng(20)
    n = 900
    card = np.where(rng.random(n) < 0.25, "no", "yes")
    income = rng.gamma(3, 1.2, n).round(4)
    spent = np.where(card == "no", 0.0, rng.gamma(1.5, 0.05, n) * income * 1000 * (rng.random(n) > 0.02)).round(2)
    job = np.where(np.arange(n) < 4, "student", np.array(["office", "field"])[rng.integers(0, 2, n)])
    hours = np.where(job == "student", 0, rng.integers(0, 60, n))
    return pd.DataFrame({"card": card, "income": income, "spent": spent, "job": job, "hours": hours,
                         "age": rng.integers(18, 80, n)})


def test_a_label_that_fixes_a_number_is_found_and_kept_by_every_strategy(cards):
    assert found(cards) == ['card == "no" -> spent == 0']
    for strategy in ("copula", "conditional_trees"):
        synthetic = glem.expand(cards, 3000, strategy=strategy, random_state=20)
        without = synthetic.card == "no"
        assert without.mean() == pytest.approx(0.25, abs=0.05), strategy
        assert (synthetic.spent[without] == 0).all(), strategy
        # Card holders keep spending.
        assert (synthetic.spent[~without] > 0).mean() > 0.9, strategy


def test_an_implication_found_reads_back_from_its_text_whatever_its_label_holds(cards):
    # Quotes and backslashes inside a label are escaped in the text.
    quoted = cards.assign(card=cards.card.replace({"no": 'said "no" \\ twice'}))
    (relation,) = relations.find_relations(quoted)
    assert relation.when == ('said "no" \\ twice',)
    assert relations.parse_relation(str(relation)) == relation


def test_a_label_that_fixes_a_number_holds_with_a_target_and_under_a_condition(cards):
    pytest.importorskip("sklearn")
    drawn = glem.expand(cards, 1000, target="spent", random_state=21)
    assert (drawn.spent[drawn.card == "no"] == 0).all()
    # A column given stays as given; the label fixes it nowhere else.
    given = glem.expand(cards, 300, given={"card": ["no"]}, random_state=21)
    assert (given.card == "no").all() and (given.spent == 0).all()


@pytest.mark.parametrize("relation, message", [
    ('job == "office" -> hours == 0', r"does not hold in [\d,]+ of the 900 rows"),
    ('job == "pilot" -> hours == 0', "holds no label 'pilot'"),
    ('age == "x" -> hours == 0', "holds no labels"),
])
def test_a_declared_implication_the_rows_break_or_without_its_label_is_refused(cards, relation, message):
    with pytest.raises(ValueError, match=message):
        glem.expand(cards, 10, relations=[relation])


def test_a_declared_implication_holds_in_every_synthetic_row(cards):
    synthetic = glem.expand(cards, 2000, relations=['job == "student" -> hours == 0'], detect_relations=False,
                            random_state=22)
    assert (synthetic.hours[synthetic.job == "student"] == 0).all()


def test_a_key_with_missing_cells_still_determines_where_it_is_present():
    rng = np.random.default_rng(10)
    zones = np.array(["Europe/Paris", "America/New_York", "Asia/Tokyo", "Europe/London", "Australia/Perth"])
    offsets = np.array([1, -5, 9, 0, 8])
    n = 300
    at = rng.integers(0, 5, n)
    name = zones[at].astype(object)
    name[[3, 70, 200]] = None
    airports = pd.DataFrame({"tz_name": name, "tz": offsets[at], "altitude": rng.gamma(2, 100, n).round()})
    assert "tz_name -> tz" in found(airports)
    synthetic = glem.expand(airports, 1000, missing="keep", random_state=10)
    named = synthetic.tz_name.notna()
    expected = dict(zip(zones, offsets))
    assert (synthetic.tz[named] == synthetic.tz_name[named].map(expected)).all()


@pytest.mark.parametrize("declared", [["t = a + b"], ["t = a + b", "a + b <= c"], ["a + b <= c"],
                                      ["a <= c", "t = a + b"]])
def test_a_declared_relation_holds_on_columns_of_few_whole_numbers(declared):
    # Small whole numbers are read as categories; a sum of them is still a
    # sum, and an ordering moves no part another relation reads.
    rng = np.random.default_rng(11)
    a, b = rng.integers(0, 3, 12), rng.integers(0, 3, 12)
    table = pd.DataFrame({"a": a, "b": b, "t": a + b, "c": a + b + rng.integers(0, 2, 12),
                          "x": rng.normal(size=12).round(2)})
    synthetic = glem.expand(table, 200, relations=declared, detect_relations=False, random_state=11)
    holds = {"t = a + b": synthetic.t == synthetic.a + synthetic.b,
             "a + b <= c": synthetic.a + synthetic.b <= synthetic.c, "a <= c": synthetic.a <= synthetic.c}
    for relation in declared:
        assert holds[relation].all(), relation


@pytest.mark.parametrize("relation", ["bikers = casual + hour", "casual + hour <= registered"])
def test_a_declared_relation_the_rows_break_is_refused_with_their_share(bikes, relation):
    shown = relation.replace("+", r"\+")
    with pytest.raises(ValueError, match=rf"the relation {shown} does not hold in [\d,]+ of the "
                                         rf"{len(bikes):,} rows \(\d+\.\d%\)"):
        glem.expand(bikes, 10, relations=[relation])


@pytest.mark.parametrize("text, kind, column, by", [
    ("origin, dest -> distance", "determines", "distance", ("origin", "dest")),
    ("built <= remodelled", "order", "remodelled", ("built",)),
    ("wins + losses <= games", "order", "games", ("wins", "losses")),
    ("games >= wins + losses", "order", "games", ("wins", "losses")),
    ("remodelled >= built", "order", "remodelled", ("built",)),
    ("date = year + month / 12 - 1 / 12", "sum", "date", ("year", "month")),
    ("net = 2 * gross - tax", "sum", "net", ("gross", "tax")),
    ("day <= days_in_month(year, month)", "days", "day", ("year", "month")),
    ('card == "no" -> spent == 0', "implies", "spent", ("card",)),
    ('status in ("retired", "in school") -> hours == -1.5', "implies", "hours", ("status",)),
    ("m = month(t)", "calendar", "m", ("t", "month")),
    ("model ~> manufacturer", "mostly", "manufacturer", ("model",)),
    ("dep_time = clock(sched_dep_time + dep_delay)", "clock", "dep_time", ("sched_dep_time", "dep_delay")),
    ('h = hour(t in "America/New_York")', "calendar", "h", ("t", "hour", "America/New_York")),
])
def test_the_new_kinds_read_from_text_print_back_the_same(text, kind, column, by):
    relation = relations.parse_relation(text)
    assert (relation.kind, relation.column, relation.by) == (kind, column, by)
    assert relations.parse_relation(str(relation)) == relation


@pytest.mark.parametrize("separator", [" ", "-", "_", "/", ""])
def test_a_column_of_two_others_joined_is_made_from_them(separator):
    # A registry: the make is the manufacturer and the model joined; the
    # models are near-unique (an identifier, drawn fresh), the manufacturers few.
    rng = np.random.default_rng(15)
    n = 300
    manufacturer = np.array(["CESSNA", "PIPER", "BOEING", "EMBRAER"])[rng.integers(0, 4, n)]
    model = np.array([f"M{i:03d}X" for i in rng.permutation(n)])
    planes = pd.DataFrame({"manufacturer": manufacturer, "model": model,
                           "make": [a + separator + b for a, b in zip(manufacturer, model)],
                           "seats": rng.integers(2, 400, n)})
    assert found(planes) == [f'make = manufacturer + "{separator}" + model']
    synthetic = glem.expand(planes, 200, random_state=15)
    assert (synthetic.make == synthetic.manufacturer + separator + synthetic.model).all()
    assert synthetic.make.is_unique and not synthetic.make.isin(planes.make).any()


def test_a_joined_column_of_labels_is_missing_where_a_part_is():
    rng = np.random.default_rng(16)
    n = 400
    origin = np.array(["EWR", "JFK", "LGA"])[rng.integers(0, 3, n)].astype(object)
    dest = np.array(["ATL", "ORD", "LAX", "SFO", "MIA"])[rng.integers(0, 5, n)].astype(object)
    route = np.array([f"{a}-{b}" for a, b in zip(origin, dest)], dtype=object)
    dest[:40] = None
    route[:40] = None
    flights = pd.DataFrame({"origin": origin, "dest": dest, "route": route, "delay": rng.normal(10, 5, n).round()})
    assert 'route = origin + "-" + dest' in found(flights)
    synthetic = glem.expand(flights, 600, missing="keep", random_state=16)
    assert synthetic.dest.isna().any()
    assert (synthetic.route.isna() == synthetic.dest.isna()).all()
    named = synthetic.dest.notna()
    assert (synthetic.route[named] == synthetic.origin[named] + "-" + synthetic.dest[named]).all()


@pytest.mark.parametrize("form", ["pandas category", "arrow dictionary"])
def test_a_joined_column_of_categories_keeps_the_new_texts_it_is_made_of(form):
    # Fresh serial numbers make makes the table never held: a category
    # (or dictionary) column has to take them among its values.
    rng = np.random.default_rng(23)
    n = 300
    manufacturer = np.array(["Cessna", "Piper", "Boeing"])[rng.integers(0, 3, n)]
    serial = np.array([f"S{i}" for i in rng.permutation(n)])
    table = pd.DataFrame({"manufacturer": pd.Categorical(manufacturer), "serial": serial,
                          "make": pd.Categorical(np.strings.add(np.strings.add(manufacturer, " "), serial)),
                          "seats": rng.integers(2, 200, n)})
    if form == "arrow dictionary":
        pa = pytest.importorskip("pyarrow")
        table = pa.Table.from_pandas(table, preserve_index=False)
    synthetic = glem.expand(table, 400, random_state=23)
    if form == "arrow dictionary":
        assert synthetic.schema.field("make").type == table.schema.field("make").type
        synthetic = synthetic.to_pandas()
    assert isinstance(synthetic.make.dtype, pd.CategoricalDtype)
    made = synthetic.manufacturer.astype(str) + " " + synthetic.serial.astype(str)
    assert (synthetic.make.astype(str) == made).all()
    assert not synthetic.serial.isin(serial).any()


@pytest.mark.parametrize("relation, message", [
    ('code = a + "-" + b', r'the relation code = a \+ "-" \+ b does not hold in 1 of the 6 rows \(16.7%\)'),
    ('code = a + "-" + n', r"column 'n' of the relation code = a \+ \"-\" \+ n holds no text"),
])
def test_a_declared_joined_relation_the_rows_break_or_on_numbers_is_refused(relation, message):
    table = pd.DataFrame({"a": list("xxyyzz"), "b": list("pqpqpq"), "n": [1, 2, 3, 4, 5, 6],
                          "code": ["x-p", "x-q", "y-p", "y-q", "z-p", "zz"]})
    with pytest.raises(ValueError, match=message):
        glem.expand(table, 10, relations=[relation], detect_relations=False)


def test_a_declared_joined_relation_holds_whatever_kinds_its_columns_were_given():
    rng = np.random.default_rng(17)
    n = 60
    a = np.array(["north", "south"])[rng.integers(0, 2, n)]
    b = np.array([f"s{i}" for i in rng.integers(0, 5, n)])
    table = pd.DataFrame({"a": a, "b": b, "code": [f"{x}/{y}" for x, y in zip(a, b)], "x": rng.normal(size=n)})
    synthetic = glem.expand(table, 100, relations=['code = a + "/" + b'], detect_relations=False,
                            identifier=["b"], random_state=17)
    assert (synthetic.code == synthetic.a + "/" + synthetic.b).all()


# A key of two large groups (48 rows each) and a small one (4 rows); each case
# gives the follower's values in the small group (the large ones hold 5 and 7),
# the tolerance and whether the follower counts as determined.
@pytest.mark.parametrize("small_group, tolerance, determined", [
    ([9, 9, 9, 9], 0.0, True),
    # One row off its group's commonest value in a hundred.
    ([9, 9, 9, 6], 0.0, False),
    ([9, 9, 9, 6], 0.01, True),
    # Two rows off: more than one in a hundred.
    ([9, 9, 6, 6], 0.01, False),
    ([9, 9, 6, 6], 0.02, True),
    # Large codes: groups must not run into each other.
    ([10**12, 10**12, 10**12, 0], 0.01, True),
])
def test_determined_columns_counts_the_rows_off_their_groups_commonest_value(small_group, tolerance, determined):
    from glem.relation_kinds import determined_columns

    key = np.repeat([0, 1, 2], [48, 48, 4])
    follower = np.concatenate([np.full(48, 5), np.full(48, 7), small_group]).astype(np.int64)
    # Shuffled: groups are found by sorting, not by position.
    order = np.random.default_rng(0).permutation(100)
    assert determined_columns(np.column_stack([key[order], follower[order]]), 0, tolerance).tolist() == \
        [True, determined]


def test_determined_columns_lets_go_a_column_that_varies_in_a_large_group():
    from glem.relation_kinds import determined_columns

    key = np.repeat([0, 1], 50)
    # One row off in a group of half the rows, within the tolerance's count.
    follower = np.concatenate([np.full(49, 5), [6], np.full(50, 7)])
    assert determined_columns(np.column_stack([key, follower]), 0, 0.05).tolist() == [True, False]
